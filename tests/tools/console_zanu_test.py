#!/usr/bin/env python3
"""The sibling product, voice and proxy commands through the console, one part per area (chosen by
HALM_ZANU_CONSOLE_PART): each part runs its table against loopback fakes of the hub, the daemon, the
release channel and the model registry (tests/support/loopback_http_server.py) on 127.0.0.1, [::1]
and 127.0.0.2, which stands in for every remote host. Channel messages arrive as
{"channel": N, "payload": ...} lines between the answers."""
import json
import os
import stat
import subprocess
import sys
import tempfile
import threading

from console_lib import Profile, Table, call, main_of

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import loopback_http_server  # noqa: E402

MARKER = "\n: halm-eof\n"


class Fake:
    """One scripted peer on a thread of this process, recording what it receives."""

    def __init__(self, tmp, script, host="127.0.0.1", tls=False):
        self.log = os.path.join(tmp, f"requests-{id(self)}.jsonl")
        cert = key = None
        if tls:
            cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
            if not os.path.exists(cert):
                subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                                "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1,IP:127.0.0.2",
                                "-keyout", key, "-out", cert], check=True, capture_output=True)
        self.cert = cert
        self.srv, self.port = loopback_http_server.serve(script, self.log, cert, key, host)
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()
        shown = f"[{host}]" if ":" in host else host
        self.base = f"{'https' if tls else 'http'}://{shown}:{self.port}"

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]


def channel_payloads(events, n):
    return [e["payload"] for e in events if e.get("channel") == n]


def part_hub(console, t, tmp):
    hub = Fake(tmp, {"responses": [{"match": "/busy", "status": 429, "headers": {"Retry-After": "9"}, "body": "later"}],
                     "default": {"body": "answer é"}})
    six = Fake(tmp, {"default": {"body": "over v6"}}, host="::1")
    with Profile(console) as p:
        t.run_rows(p, [
            ("post", call("zanu_proxy", url=hub.base + "/v1", token="", body="{}"), {"ok": "answer é"}),
            ("get over IPv6", call("zanu_get", url=six.base + "/v1"), {"ok": "over v6"}),
            ("429", call("zanu_proxy", url=hub.base + "/busy", token="t", body=""),
             {"err": "Zanu Hub error (HTTP 429) — later [retry-after=9]"}),
            ("token is required for posts", call("zanu_proxy", url=hub.base, body=""),
             {"err": "invalid args `token` for command `zanu_proxy`: command zanu_proxy missing required key token"}),
            ("bad base64", call("zanu_proxy", url=hub.base, token="", body="YQ", bodyB64=True),
             lambda a: a.get("err", "").startswith("body_b64 decode: ")),
        ])
    t.check("hub requests", [r["headers"].get("content-type") for r in hub.requests()],
            ["application/octet-stream", "application/octet-stream"])


def part_stream(console, t, tmp):
    hub = Fake(tmp, {"responses": [{"match": "/s", "chunks": [{"data_b64": "YcM="}, {"data_b64": "qWI=", "delay_ms": 50}]}],
                     "default": {"status": 503, "body": "down"}})
    with Profile(console) as p:
        _, events = t.run_rows(p, [
            ("stream", call("zanu_proxy_stream", url=hub.base + "/s", token="", body="{}", streamId="s", onChunk=5),
             {"ok": None}),
            ("failure", call("zanu_proxy_stream", url=hub.base + "/x", token="", body="{}", onChunk=6),
             {"err": "Zanu stream error (HTTP 503) — down"}),
            ("cancel after the end", call("zanu_proxy_stream_cancel", streamId="s"), {"ok": False}),
            ("channel must be an id", call("zanu_proxy_stream", url=hub.base, token="", body="", onChunk="x"),
             lambda a: a.get("err", "").startswith("invalid args `onChunk` for command `zanu_proxy_stream`: ")),
        ])
        t.check("chunks then the marker", channel_payloads(events, 5), ["a", "éb", MARKER])
        t.check("nothing on a failed stream", channel_payloads(events, 6), [])
    overlap(console, t, tmp)


def overlap(console, t, tmp):
    """Lines with an id answer when their call completes, so a stream and its cancel run side by side; lines
    without one still answer in turn, and the end of the input waits for the calls still running."""
    import queue
    peer = Fake(tmp, {"responses": [{"match": "/trickle", "chunks": [{"data": "first"}, {"data": "never", "delay_ms": 60000}]},
                                    {"match": "/slow", "chunks": [{"data": "a"}, {"data": "b", "delay_ms": 500}]}]})
    with Profile(console) as p:
        proc = subprocess.Popen([console], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=p.env, bufsize=1)
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: [lines.put(json.loads(l)) for l in proc.stdout], daemon=True)
        reader.start()

        def send(v):
            proc.stdin.write(json.dumps(v) + "\n")
            proc.stdin.flush()

        def until(pred):
            seen = []
            while True:
                v = lines.get(timeout=30)
                seen.append(v)
                if pred(v):
                    return seen

        send({"id": 1, "cmd": "proxy_http_stream", "args": {"method": "GET", "url": peer.base + "/trickle", "headers": {},
                                                            "streamId": "o1", "onChunk": 9}})
        until(lambda v: v.get("channel") == 9 and v.get("payload") == "first")
        send({"cmd": "storage_meta_get", "args": {"domain": "notes", "key": "nothing"}})
        t.check("a line without an id answers in turn", until(lambda v: "ok" in v or "err" in v)[-1], {"ok": None})
        send({"id": "c", "cmd": "zanu_proxy_stream_cancel", "args": {"streamId": "o1"}})
        # The two answers race: the cut stream may finish before the cancel's own answer is written.
        got = []
        until(lambda v: "id" in v and got.append(v) is None and len(got) == 2)
        t.check("the cancel answers, and so does the stream it cut",
                sorted(got, key=lambda v: str(v["id"])),
                [{"id": 1, "err": "stream cancelled: the controller cut the wire (no marker — a cut, not an end)"},
                 {"id": "c", "ok": True}])
        send({"id": [2], "cmd": "no_such_command", "args": {}})
        t.check("an unknown command with an id", lines.get(timeout=30),
                {"id": [2], "err": "Command no_such_command not found"})
        send({"id": 3, "cmd": "proxy_http_stream", "args": {"method": "GET", "url": peer.base + "/slow", "headers": {},
                                                            "onChunk": 10}})
        proc.stdin.close()
        code = proc.wait(timeout=60)
        reader.join(timeout=30)
        rest = []
        while not lines.empty():
            rest.append(lines.get())
        t.check("the end of the input waits for a running call",
                (code, [v for v in rest if "id" in v]), (0, [{"id": 3, "ok": None}]))


def part_voice(console, t, tmp):
    daemon = Fake(tmp, {"responses": [{"match": "/v1/audio", "body": json.dumps({"text": " hello "})}],
                        "default": {"status": 200, "body": "installed"}})
    remote = Fake(tmp, {"default": {"body": "remote"}}, host="127.0.0.2")
    home = os.path.join(tmp, "zanu")
    os.makedirs(os.path.join(home, "data"))
    with open(os.path.join(home, "data", "key-halm.txt"), "w") as f:
        f.write("the-key\n")
    with Profile(console, {"ZANU_LOCAL_URL": daemon.base, "ZANU_HOME": home}) as p:
        t.run_rows(p, [
            ("admin post", call("zanu_local_admin_post", token=None, path="/admin/models/install", body="{}"),
             {"ok": "installed"}),
            ("path refused", call("zanu_local_admin_delete", path="/admins"),
             {"err": "zanu_local_admin_delete only serves /admin/* paths"}),
            ("transcribe", call("transcribe_zanu_local", sampleRate=16000, pcm=[1, -1, 2]), {"ok": "hello"}),
            ("sample out of range", call("transcribe_zanu_local", sampleRate=16000, pcm=[40000]),
             lambda a: a.get("err", "").startswith("invalid args `pcm`")),
        ])
    t.check("the key file's key", [r["headers"].get("authorization") for r in daemon.requests()],
            ["Bearer the-key", "Bearer the-key"])
    with Profile(console, {"ZANU_LOCAL_URL": remote.base}) as p:
        t.run_rows(p, [
            ("offline", call("set_network_mode", mode="offline"), {"ok": None}),
            ("remote daemon refused", call("zanu_local_admin_post", path="/admin/x", body="{}"),
             lambda a: a.get("err", "").startswith("offline: the local-model daemon is remote")),
        ])
    t.check("no request reached the remote daemon", remote.requests(), [])


def part_install(console, t, tmp):
    keys = os.path.join(tmp, "keys")
    os.makedirs(keys)
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", keys + "/k.pub", "-s", keys + "/k.sec"], check=True,
                   capture_output=True)
    script = 'echo "installing from $ZANU_CHANNEL_BASE"\nmkdir -p "$ZANU_HOME/bin"\n: > "$ZANU_HOME/bin/zanu-ctl"\n' \
             'echo 2.0 > "$ZANU_HOME/VERSION"\n'
    with open(keys + "/install.sh", "w") as f:
        f.write(script)
    subprocess.run(["minisign", "-S", "-s", keys + "/k.sec", "-m", keys + "/install.sh"], check=True, capture_output=True)
    with open(keys + "/install.sh.minisig") as f:
        sig = f.read()
    with open(keys + "/k.pub") as f:
        key_line = f.read().splitlines()[1]
    channel = Fake(tmp, {"responses": [{"match": "install.sh.minisig", "body": sig, "times": -1},
                                       {"match": "install.sh", "body": script, "times": -1}]}, host="127.0.0.2", tls=True)
    home = os.path.join(tmp, "zanu")
    release = f"127.0.0.2:{channel.port}"
    env = {"HALM_TEST_MODE": "1", "HALM_TEST_ZANU_RELEASE_HOST": release, "HALM_TEST_ZANU_INSTALLER_PUBLIC_KEY": key_line,
           "HALM_TEST_ZANU_EXTRA_CA_FILE": channel.cert, "ZANU_HOME": home}
    with Profile(console, env) as p:
        _, events = t.run_rows(p, [
            ("not installed", call("zanu_local_installed"),
             {"ok": {"installed": False, "version": None, "bundled_payload": "not-needed"}}),
            ("install", call("zanu_local_install", onLine=9), {"ok": None}),
            ("installed", call("zanu_local_installed"),
             {"ok": {"installed": True, "version": "2.0", "bundled_payload": "not-needed"}}),
        ])
        base = f"https://{release}/zanu"
        t.check("install lines", channel_payloads(events, 9), [
            {"kind": "log", "text": f"Fetching {base}/install.sh"},
            {"kind": "log", "text": "Signature verified."},
            {"kind": "log", "text": "Installing Zanu Local (no admin required)…"},
            {"kind": "log", "text": f"installing from {base}"},
            {"kind": "log", "text": "Installer finished. Checking what it can actually serve…"}])
    # Without the test mode the build's own release host and key stand: nothing of the fake is used.
    with Profile(console, {"ZANU_HOME": home, "HALM_TEST_ZANU_RELEASE_HOST": release}) as p:
        t.run_rows(p, [("test settings need test mode", call("zanu_local_install", onLine=1),
                        lambda a: a.get("err", "").startswith("could not reach the release channel: "))])


def part_ctl(console, t, tmp):
    home = os.path.join(tmp, "zanu")
    os.makedirs(os.path.join(home, "bin"))
    with open(os.path.join(home, "bin", "zanu-ctl"), "w") as f:
        f.write('echo "state for $*"\necho "FAILED: backend" \nexit 2\n')
    with Profile(console, {"ZANU_HOME": home}) as p:
        t.run_rows(p, [
            ("status", call("zanu_local_ctl", verb="status"),
             {"ok": {"code": 2, "stdout": "state for status --json\nFAILED: backend\n", "stderr": "", "timed_out": False,
                     "refusal": "FAILED: backend"}}),
            ("restart-force", call("zanu_local_ctl", verb="restart-force"),
             {"err": "restart-force is not served: zanu-ctl has no --force flag, and a plain restart here would report "
                     "an escalation that did not happen"}),
            ("other verb", call("zanu_local_ctl", verb="stop"), {"err": 'zanu_local_ctl does not serve the verb "stop"'}),
        ])


def part_proxy(console, t, tmp):
    srv = Fake(tmp, {"default": {"status": 404, "headers": [["Set-Cookie", "a"], ["Set-Cookie", "b"]], "body": "no"}},
               tls=True)
    with Profile(console) as p:
        t.run_rows(p, [
            ("a 404 is an answer", call("proxy_http_request", method="get", url=srv.base.replace("127.0.0.1", "localhost"),
                                        headers={"X-A": "1"}),
             lambda a: list(a.get("ok", {}).keys()) == ["status", "body", "ok", "content_type", "headers"]
             and {k: v for k, v in a["ok"].items() if k != "headers"} == {"status": 404, "body": "no", "ok": False,
                                                                          "content_type": None}
             and a["ok"]["headers"].get("set-cookie") == "b" and "content-length" not in a["ok"]["headers"]),
            ("header with a line break", call("proxy_http_request", method="GET", url=srv.base, headers={"X": "a\r\nB: c"}),
             lambda a: a.get("err", "").startswith("send: ")),
            ("headers must be strings", call("proxy_http_request", method="GET", url=srv.base, headers={"x": 5}),
             {"err": "invalid args `headers` for command `proxy_http_request`: invalid type: integer `5`, expected a string"}),
            ("upload verifies certificates", call("service_upload", url=srv.base, headers={}, filename="f", mime="text/plain",
                                                  dataB64="YQ=="),
             lambda a: a.get("err", "").startswith("send: ")),
            ("empty mime", call("service_upload", url=srv.base, headers={}, filename="f", mime="", dataB64=""),
             lambda a: a.get("err", "").startswith("mime: ")),
        ])
    t.check("one request reached the peer", len(srv.requests()), 1)


def part_search(console, t, tmp):
    reg = Fake(tmp, {"default": {"body": "[]"}}, tls=True)
    env = {"HALM_TEST_MODE": "1", "HALM_TEST_MODEL_REGISTRY_ORIGIN": reg.base.replace("127.0.0.1", "localhost"),
           "HALM_TEST_ZANU_EXTRA_CA_FILE": reg.cert}
    with Profile(console, env) as p:
        t.run_rows(p, [
            ("posture unset", call("hf_model_search", query="x"),
             lambda a: a.get("err", "").startswith("network posture is Offline")),
            ("online", call("set_network_mode", mode="online"), {"ok": None}),
            ("search", call("hf_model_search", query="small chat ü", limit=50), {"ok": "[]"}),
            ("limit must be u32", call("hf_model_search", query="x", limit=-1),
             lambda a: a.get("err", "").startswith("invalid args `limit`")),
        ])
    t.check("request path", [r["path"] for r in reg.requests()],
            ["/api/models?search=small%20chat%20%C3%BC&filter=gguf&sort=downloads&limit=20"])


def part_external(console, t, tmp):
    data = os.path.join(tmp, "xdg")
    apps = os.path.join(data, "applications")
    os.makedirs(apps)
    launched = os.path.join(tmp, "launched")
    rec = os.path.join(tmp, "rec.sh")
    with open(rec, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{launched}'\n")
    os.chmod(rec, stat.S_IRWXU)
    with open(os.path.join(apps, "rec.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Rec\nExec={rec} %u\n")
    with open(os.path.join(apps, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "".join(f"x-scheme-handler/{s}=rec.desktop\n"
                                                    for s in ("http", "https", "mailto", "file", "smb", "data")))
    with Profile(console) as p:
        p.env.update(XDG_DATA_HOME=data, XDG_CONFIG_HOME=os.path.join(tmp, "cfg"), XDG_DATA_DIRS=os.path.join(tmp, "none"))
        t.run_rows(p, [
            ("web link", call("open_external", url='https://example.test/"q"'), {"ok": 'https://example.test/"q"'}),
            ("mail", call("open_external", url="mailto:a@example.test"), {"ok": "mailto:a@example.test"}),
            ("file", call("open_external", url="file:///etc/passwd"),
             {"err": "openExternal: only http, https, mailto and tel links are opened"}),
            ("empty", call("open_external", url=""), {"err": "openExternal: url is empty"}),
        ])
    import time
    for _ in range(100):
        if os.path.exists(launched) and open(launched).read().count("\n") >= 2:
            break
        time.sleep(0.05)
    # Each link goes to its own handler process, so the two may write in either order.
    handed = sorted((open(launched).read() if os.path.exists(launched) else "").splitlines())
    t.check("handed over", handed, ["https://example.test/%22q%22", "mailto:a@example.test"])


PARTS = {"hub": part_hub, "stream": part_stream, "voice": part_voice, "install": part_install, "ctl": part_ctl,
         "proxy": part_proxy, "search": part_search, "external": part_external}


def main(console):
    part = os.environ.get("HALM_ZANU_CONSOLE_PART", "hub")
    t = Table(f"zanu-{part}")
    with tempfile.TemporaryDirectory() as tmp:
        PARTS[part](console, t, tmp)
    return t.finish()


if __name__ == "__main__":
    main_of(main)
