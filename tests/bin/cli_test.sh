#!/bin/sh
# Drives the mailtally executable from a shell: exit statuses, stop messages,
# a closed pipe on standard output, and the record lines checked with jq.
# usage: cli_test.sh <case> <mailtally> <fixtures dir>
set -u
case_name=$1
tool=$2
fixtures=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

case "$case_name" in
selftest_status)
  "$tool" --selftest >"$work/out" 2>"$work/err"
  status=$?
  [ "$status" -eq 0 ] || fail "status $status"
  [ ! -s "$work/err" ] || fail "stderr not empty"
  printf 'selftest OK \342\200\224 49 claims\n' | cmp -s - "$work/out" || fail "OK line differs"
  ;;
no_list)
  "$tool" >"$work/out" 2>"$work/err"
  status=$?
  [ "$status" -eq 101 ] || fail "status $status"
  [ ! -s "$work/out" ] || fail "stdout not empty"
  grep -q -- '--list <file of message paths> required' "$work/err" || fail "stop message"
  ;;
list_last)
  "$tool" --root . --list >"$work/out" 2>"$work/err"
  [ $? -eq 101 ] || fail "status"
  grep -q -- '--list <file of message paths> required' "$work/err" || fail "stop message"
  "$tool" --list "$work/absent" >"$work/out" 2>"$work/err"
  [ $? -eq 101 ] || fail "missing list status"
  grep -q '^read --list file: ' "$work/err" || fail "missing list message"
  [ ! -s "$work/out" ] || fail "stdout not empty"
  printf 'a.eml\n\377\n' >"$work/bad"
  "$tool" --list "$work/bad" >"$work/out" 2>"$work/err"
  [ $? -eq 101 ] || fail "invalid UTF-8 list status"
  grep -q '^read --list file' "$work/err" || fail "invalid UTF-8 list message"
  ;;
selftest_wins)
  "$tool" --list "$work/absent" --selftest --root /nowhere >"$work/out" 2>"$work/err"
  [ $? -eq 0 ] || fail "status"
  grep -q '^selftest OK' "$work/out" || fail "no OK line"
  ;;
full_stdout)
  # A full device takes the bytes into the stream buffer and refuses them on
  # the flush: the OK line and a record line both end in a stop.
  "$tool" --selftest >/dev/full 2>"$work/err"
  [ $? -eq 101 ] || fail "selftest status"
  grep -q '^write selftest report to standard output: ' "$work/err" || fail "selftest stop message"
  echo "flag-report.eml" >"$work/list"
  "$tool" --list "$work/list" --root "$fixtures" >/dev/full 2>"$work/err"
  [ $? -eq 101 ] || fail "survey status"
  grep -Eq '^(serialize|write|flush) record: ' "$work/err" || fail "survey stop message"
  ;;
bad_argument)
  "$tool" --list "$(printf '\377')" >"$work/out" 2>"$work/err"
  [ $? -eq 101 ] || fail "status"
  [ -s "$work/err" ] || fail "no stop message"
  [ ! -s "$work/out" ] || fail "stdout not empty"
  ;;
sigpipe)
  # Enough records to overflow any pipe buffer after head has gone.
  i=0
  while [ $i -lt 3000 ]; do echo "flag-report.eml"; i=$((i + 1)); done >"$work/list"
  { "$tool" --list "$work/list" --root "$fixtures" 2>"$work/err"; echo $? >"$work/status"; } | head -1 >"$work/first"
  status=$(cat "$work/status")
  [ "$status" -eq 101 ] || fail "status $status"
  grep -Eq '^(serialize|write|flush) record: ' "$work/err" || fail "stop message: $(cat "$work/err")"
  [ "$(wc -l <"$work/err")" -eq 1 ] || fail "more than one stderr line"
  jq -e '.name == "flag-report.eml"' "$work/first" >/dev/null || fail "first line"
  ;;
records)
  # The oversize row needs more than 5 MiB, so it is made here, not stored.
  cp "$fixtures"/*.eml "$fixtures/expect.json" "$work/"
  python3 - "$work/loss-oversize.eml" <<'PY'
import base64, sys
body = base64.b64encode(bytes(5242881)).decode()
lines = [body[i:i + 76] for i in range(0, len(body), 76)]
msg = ("From: s@example.com\r\nTo: r@example.com\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
       "--B\r\nContent-Type: application/pdf; name=\"big.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       + "\r\n".join(lines) + "\r\n--B--\r\n")
open(sys.argv[1], "w", newline="").write(msg)
PY
  cp "$fixtures/list.txt" "$work/list"
  echo "loss-oversize.eml" >>"$work/list"
  "$tool" --list "$work/list" --root "$work" >"$work/out" 2>"$work/err"
  [ $? -eq 0 ] || fail "status"
  [ ! -s "$work/err" ] || fail "stderr: $(cat "$work/err")"
  expected=$(grep -c -v '^#' "$work/list")
  [ "$(wc -l <"$work/out")" -eq "$expected" ] || fail "record count"
  # Lines end in a bare line feed.
  if grep -q "$(printf '\r')" "$work/out"; then fail "carriage return in output"; fi
  jq -n --slurpfile exp "$work/expect.json" '
    $exp[0] + {"loss-oversize.eml": {"outcome": "ok",
      "loss": ["email.read.attachments.oversize/degraded"],
      "probe": {"oversize": 1, "attachDecl": 1}, "got": {"gotAttachments": 1, "gotText": true}}}' >"$work/all.json"
  jq -s -e --slurpfile exp "$work/all.json" '
    def keys_ok: keys_unsorted == (["name","bytes","ms","outcome"]
        + (if .outcome == "threw" then ["error"] else [] end)
        + ["loss","gotHtml","gotText","gotAttachments","gotTo","gotCc","probe"]);
    def probe_keys: ["hdrTo","hdrCc","hdrToEmpty","hdrCcEmpty","hdrBcc","hdrDate","hdrRefs","hdrInReplyTo",
        "hdrMessageId","hdrMime","encWordSubject","encWordAny","parseErr","topCt","parts","depth","plainLeaves",
        "htmlLeaves","plainNonempty","htmlNonempty","calUnnamed","calNamed","otherTextualUnnamed",
        "otherTextualTypes","rfc822Parts","rfc822Unnamed","cidParts","cidRefsInHtml","remoteRefsInHtml",
        "scriptInHtml","attachDecl","oversize","cte","charsets","undeclNonAscii","formatFlowed","signed",
        "encrypted","report"];
    def check: . as $r | $exp[0][$r.name] as $e
    | [ ($e != null),
        keys_ok,
        ((.probe | keys_unsorted) == probe_keys),
        (.bytes | type == "number"), (.ms | type == "number"),
        (all(.loss[]; keys_unsorted == ["id","action"])),
        (.outcome == $e.outcome),
        ([.loss[] | .id + "/" + .action] == $e.loss),
        (if .outcome == "threw" then (.error | startswith("Parse: ")) and .gotTo == 0 and .loss == [] else true end),
        (($e.probe // {}) | to_entries | all(.value == $r.probe[.key])),
        (($e.got // {}) | to_entries | all(.value == $r[.key]))
      ] | {name: $r.name, checks: .};
    map(check) | map(select(.checks | all | not)) as $bad
    | if $bad == [] then true else error("failed: \($bad)") end' "$work/out" >/dev/null || fail "jq checks"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
exit 0
