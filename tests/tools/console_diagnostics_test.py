#!/usr/bin/env python3
"""Diagnostics through the console: exceptions, problem reports, the outbox and its delivery to a
loopback report server (plain HTTP, which only test mode admits), telemetry; rows read by the sqlite3 CLI."""
import json
import os
import re
import stat
import subprocess
import sys
import tempfile
import threading

from console_lib import Profile, Table, call, sqlite_rows, is_int, main_of

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import loopback_http_server  # noqa: E402

REPORT_PATH = "/report_bugs/bug_report/v1/reports"
BUILTIN = "https://reports.halm.invalid" + REPORT_PATH
SIG = re.compile(r"^[0-9a-f]{64}$")
INGEST_ERR = "invalid args `e` for command `bug_ingest_exception`: "

SUBMITTED = {"version": {"build_sha": "b1", "released_at": None, "channel": "beta"},
             "host": {"os": "linux", "os_version": "v", "arch": "x86_64", "ram_gb": 8, "disk_free_gb": 0,
                      "host_id": "0123456789abcdef"},
             "exception": {"class": "SubmitClass", "message": "at /home/ann/x", "first_seen": 1, "last_seen": 2,
                           "count": 3, "first_stack": None, "signature_hash": "sig-submitted"},
             "telemetry": {"b": 1, "a": "ann@example.com"}, "narrative": "", "severity": "medium", "trigger": "user"}


def sig_answer(a):
    return isinstance(a.get("ok"), str) and bool(SIG.match(a["ok"]))


def int_answer(a):
    return is_int(a.get("ok"))


def outbox_rows(want):
    """Predicate over bug_outbox_list: (status, attempts, last_error) per row, newest first, every key present."""
    keys = ["id", "signature_hash", "status", "attempts", "last_error", "last_attempt_at", "next_retry_at",
            "created_at", "sent_at"]

    def pred(a):
        rows = a.get("ok")
        if not isinstance(rows, list) or any(list(r) != keys for r in rows):
            return False
        return [(r["status"], r["attempts"], r["last_error"]) for r in rows] == want
    return pred


def snapshot_has(counters, gauges):
    def pred(a):
        s = a.get("ok")
        if not isinstance(s, dict) or list(s) != ["ts", "counters", "gauges", "histograms"] or not is_int(s["ts"]):
            return False
        return (all(s["counters"].get(k) == v for k, v in counters.items())
                and all(s["gauges"].get(k) == v for k, v in gauges.items()))
    return pred


def sqlite_write(path, sql):
    subprocess.run(["sqlite3", path, sql], check=True, capture_output=True)


def main(console):
    t = Table("diagnostics")
    tmp = tempfile.TemporaryDirectory()
    log = os.path.join(tmp.name, "requests.jsonl")
    script = {"responses": [{"match": "it broke", "status": 200},
                            {"match": "second report", "status": 503, "headers": {"Retry-After": "60"}},
                            {"match": "SubmitClass", "status": 413}],
              "default": {"status": 200}}
    srv, port = loopback_http_server.serve(script, log)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    endpoint = f"http://127.0.0.1:{port}{REPORT_PATH}"

    def received():
        if not os.path.exists(log):
            return []
        with open(log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    with Profile(console, {"HALM_TEST_MODE": "1"}) as p:
        audit = os.path.join(p.data_dir, "audit", "agent-audit.sqlite3")
        rows = [
            ("no exceptions yet", call("bug_exception_count", sinceMs=0), {"ok": 0}),
            ("ingest", call("bug_ingest_exception", e={"class": "TypeError", "message": "x is undefined",
                                                        "stack": "\n  at f (/home/ann/a.js:1)\r\n"}), sig_answer),
            ("ingest again in array form", call("bug_ingest_exception",
                                                e=["TypeError", "x is undefined", "at f (/home/ann/a.js:1)", None]),
             sig_answer),
            ("missing class", call("bug_ingest_exception", e={"message": "m"}),
             {"err": INGEST_ERR + "missing field `class`"}),
            ("short array", call("bug_ingest_exception", e=["C", "m"]),
             {"err": INGEST_ERR + "invalid length 2, expected struct ExceptionIngest with 4 elements"}),
            ("crash", call("bug_ingest_exception", e={"class": "crash:x", "message": "boom", "build_sha": ""}),
             sig_answer),
            ("recent, default limit", call("bug_exception_recent", sinceMs=0, limit=None),
             lambda a: [(r["class"], r["message"], r["count"]) for r in a.get("ok", [])]
             == [("crash:x", "boom", 1), ("TypeError", "x is undefined", 2)]
             and all(list(r) == ["class", "message", "count", "last_seen"] for r in a["ok"])),
            ("recent, limit 1", call("bug_exception_recent", sinceMs=0, limit=1), lambda a: len(a.get("ok", [])) == 1),
            ("count", call("bug_exception_count", sinceMs=0), {"ok": 2}),
            ("count after every last_seen", call("bug_exception_count", sinceMs=2 ** 53), {"ok": 0}),
            ("built-in endpoint", call("bug_outbox_endpoint"), {"ok": BUILTIN}),
            ("plain http elsewhere", call("storage_meta_set", domain="photos", key="policy.bug_reports.endpoint",
                                          value="http://example.com/x?token=abc"), {"ok": None}),
            ("is not used", call("bug_outbox_endpoint"), {"ok": BUILTIN}),
            ("loopback http in test mode", call("storage_meta_set", domain="photos",
                                                key="policy.bug_reports.endpoint", value=endpoint), {"ok": None}),
            ("is used", call("bug_outbox_endpoint"), {"ok": endpoint}),
            ("user report", call("bug_report_user", **{"class": "user:menu", "message": "it broke for ann@example.com",
                                                       "telemetryJson": json.dumps({"z": 1, "a": "/home/ann/f"}),
                                                       "severity": None}), int_answer),
            ("user report with bad telemetry", call("bug_report_user", **{"class": "user:pulse",
                                                                          "message": "second report",
                                                                          "telemetryJson": "nope",
                                                                          "severity": "low"}), int_answer),
            ("submitted payload", call("bug_report_submit", payloadJson=json.dumps(SUBMITTED)), int_answer),
            ("submitted garbage", call("bug_report_submit", payloadJson='{"version":{"build_sha":"b","channel":"c"}}'),
             {"err": "invalid payload: missing field `host`"}),
            ("all queued", call("bug_outbox_list", limit=None),
             outbox_rows([("queued", 0, None)] * 3)),
            ("drain without a posture sends nothing", call("bug_outbox_drain_now"), {"ok": None}),
            ("offline", call("set_network_mode", mode="offline"), {"ok": None}),
            ("drain offline sends nothing", call("bug_outbox_drain_now"), {"ok": None}),
            ("still all queued", call("bug_outbox_list"), outbox_rows([("queued", 0, None)] * 3)),
            ("online", call("set_network_mode", mode="online"), {"ok": None}),
            ("drain", call("bug_outbox_drain_now"), {"ok": None}),
            ("outcomes", call("bug_outbox_list"),
             outbox_rows([("failed_permanent", 1, "HTTP 413"), ("queued", 1, "HTTP 503"), ("sent", 1, None)])),
            ("a second drain has nothing due", call("bug_outbox_drain_now"), {"ok": None}),
            ("live metrics", call("telemetry_snapshot"),
             snapshot_has({"bug_report.exception_ingested": 3, "bug_report.user_filed": 2, "bug_outbox.sent": 1,
                           "bug_outbox.retry": 1, "bug_outbox.failed_permanent": 1},
                          {"bug_outbox.depth": 0.0, "bug_outbox.oldest_age_minutes": 0.0})),
            ("no stored samples yet", call("telemetry_list_metrics", sinceMs=0), {"ok": []}),
            ("no series yet", call("telemetry_series", name="bug_outbox.sent", sinceMs=0, limit=None), {"ok": []}),
            ("series needs a name", call("telemetry_series", sinceMs=0),
             {"err": "invalid args `name` for command `telemetry_series`: "
                     "command telemetry_series missing required key name"}),
        ]
        t.run_rows(p, rows)

        t.check("exception rows", sqlite_rows(audit, "SELECT class, count, reported_to_outbox, ifnull(build_sha, 'NULL'), "
                                                     "hex(first_stack) FROM exception_events ORDER BY id"),
                [["TypeError", "2", "0", "unknown", b"\n  at f (/home/ann/a.js:1)\r\n".hex().upper()],
                 ["crash:x", "1", "0", "", ""]])
        got = received()
        t.check("three deliveries", len(got), 3)
        stored = {r[0]: r[1] for r in sqlite_rows(audit, "SELECT signature_hash, payload_json FROM bug_report_outbox")}
        for r in got:
            body = json.loads(r["body"])
            t.check("request body is the stored payload", stored.get(body["exception"]["signature_hash"]), r["body"])
            t.check("request headers", (r["method"], r["path"], r["headers"].get("content-type")),
                    ("POST", REPORT_PATH, "application/json"))
        secret_path = os.path.join(p.data_dir, "report-credential")
        t.check("the delivery secret is private", oct(stat.S_IMODE(os.stat(secret_path).st_mode)), "0o600")
        with open(secret_path, encoding="ascii") as f:
            secret = f.read().strip()
        t.check("the secret is 32 random bytes", bool(re.fullmatch(r"[0-9a-f]{64}", secret)), True)
        t.check("every request carries it", {r["headers"].get("authorization") for r in got},
                {"Bearer halm-host-" + secret})
        user = json.loads([b["body"] for b in got if "it broke" in b["body"]][0])
        t.check("user report redacted", (user["exception"]["message"], user["telemetry"], user["trigger"],
                                         user["host"]["os"], len(user["host"]["host_id"])),
                ("it broke for <email>", {"a": "/home/<redacted>", "z": 1}, "user", "linux", 16))
        submitted = json.loads([b["body"] for b in got if "SubmitClass" in b["body"]][0])
        t.check("submitted payload redacted and written anew",
                (submitted["exception"]["message"], list(submitted["telemetry"].items())),
                ("at /home/<redacted>", [("a", "<email>"), ("b", 1)]))
        with open(os.path.join(p.home, "state", "halm-console-test", "logs", "halm.log"), encoding="utf-8") as f:
            host_log = f.read()
        t.check("the refused override is logged by its origin alone",
                ("report endpoint override ignored (only https URLs are used): http://example.com:80\n" in host_log,
                 "example.com:80/x" in host_log, "token=abc" in host_log), (True, False, False))

        # A crash during an attempt left the 503 row "sending": the next start re-queues it once.
        sqlite_write(audit, "UPDATE bug_report_outbox SET status = 'sending', last_attempt_at = 1, next_retry_at = NULL "
                            "WHERE status = 'queued'")
        rows2 = [
            ("after restart the row is queued again", call("bug_outbox_list"),
             outbox_rows([("failed_permanent", 1, "HTTP 413"), ("queued", 1, "HTTP 503"), ("sent", 1, None)])),
            ("online", call("set_network_mode", mode="online"), {"ok": None}),
            ("drain", call("bug_outbox_drain_now"), {"ok": None}),
            ("drain again", call("bug_outbox_drain_now"), {"ok": None}),
            ("now sent", call("bug_outbox_list"),
             outbox_rows([("failed_permanent", 1, "HTTP 413"), ("sent", 2, None), ("sent", 1, None)])),
            ("clear", call("bug_outbox_clear"), {"ok": 3}),
            ("clear an empty outbox", call("bug_outbox_clear"), {"ok": 0}),
            ("empty", call("bug_outbox_list", limit=-1), {"ok": []}),
        ]
        t.run_rows(p, rows2)
        t.check("the interrupted report went out once more", len(received()), 4)
        t.check("outbox table empty", sqlite_rows(audit, "SELECT COUNT(*) FROM bug_report_outbox"), [["0"]])
    srv.shutdown()
    tmp.cleanup()
    return t.finish()


if __name__ == "__main__":
    main_of(main)
