#!/usr/bin/env python3
"""halm-console answers calls through the real dispatcher, from a fresh profile."""
import json
import os
import subprocess
import sys
import tempfile

CONSOLE = sys.argv[1]


def run(lines, env):
    p = subprocess.run([CONSOLE], input="".join(json.dumps(l) + "\n" for l in lines),
                       capture_output=True, text=True, env=env, timeout=120)
    return p.returncode, [json.loads(l) for l in p.stdout.splitlines()], p.stderr


def main():
    failures = []

    def check(label, got, want):
        if got != want:
            failures.append(f"{label}: got {got!r}, want {want!r}")

    with tempfile.TemporaryDirectory() as home:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "HALM_"))}
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_STATE_HOME=os.path.join(home, "state"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   HALM_APP_DIR="halm-console-test")
        # The platform report reads these; pin them so its answer is exact.
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND", "XDG_SESSION_TYPE", "APPIMAGE", "ZANU_LOCAL_URL"):
            env.pop(k, None)
        env.update(GDK_BACKEND=" x11 ", XDG_SESSION_TYPE="")

        def storage_info_ok(a):
            info = a.get("ok")
            return (isinstance(info, dict) and info.get("app_data_dir", "").endswith("halm-console-test")
                    and len(info.get("domains", [])) >= 6)

        def journal_entry_ok(a):
            e = (a.get("ok") or {}).get("entry") or {}
            return ({k: e.get(k) for k in ("ns", "id", "status", "tag", "meta", "result", "sessionId")} ==
                    {"ns": "console", "id": "j1", "status": "open", "tag": None, "meta": "{\"a\":1}",
                     "result": None, "sessionId": None}
                    and a["ok"].get("events") == [] and isinstance(e.get("createdMs"), int))

        def secret_files_ok(a):
            rows = a.get("ok")
            return (isinstance(rows, list) and [r.get("name") for r in rows] == ["console-probe.json"]
                    and list(rows[0]) == ["name", "modified_ms"] and isinstance(rows[0]["modified_ms"], int))

        def run_ok(a):
            r = (a.get("ok") or {}).get("run") or {}
            return (r.get("runId") == "r1" and r.get("status") == "open" and r.get("startedMs") == 1000
                    and a["ok"].get("nodes") == [] and a["ok"].get("parkedAskId") is None)

        run_open = {"runId": "r1", "ownerRunId": "r1", "relationKind": "k", "door": "d", "trigger": "t",
                    "surface": "s", "opPathPrefix": "", "startedMs": 1000}
        # (label, call, the exact answer line or a check of it); one console, one fresh profile.
        table = [
            ("storage_info", {"cmd": "storage_info", "args": {}}, storage_info_ok),
            ("packs_route_active", {"cmd": "packs_route_active", "args": {"ignored": 1}}, {"ok": True}),
            ("unknown command", {"cmd": "no_such_command", "args": {}}, {"err": "Command no_such_command not found"}),
            ("missing argument", {"cmd": "set_network_mode", "args": {}},
             {"err": "invalid args `mode` for command `set_network_mode`: "
                     "command set_network_mode missing required key mode"}),
            ("meta set", {"cmd": "storage_meta_set", "args": {"domain": "notes", "key": "console.probe", "value": "1"}},
             lambda a: "ok" in a),
            ("meta get", {"cmd": "storage_meta_get", "args": {"domain": "notes", "key": "console.probe"}}, {"ok": "1"}),
            ("no popouts without a window", {"cmd": "list_popouts", "args": {}}, {"ok": []}),
            ("platform_env", {"cmd": "platform_env", "args": {}},
             lambda a: isinstance(a.get("ok"), dict) and {k: v for k, v in a["ok"].items() if k != "installKind"} == {
                 "os": "linux", "displayServer": "headless", "x11Available": False, "waylandDisplayVar": None,
                 "waylandSocket": None, "waylandVarIsStale": False, "gdkBackend": " x11 ", "sessionType": None}
             and list(a["ok"])[-1] == "installKind"),
            ("platform_home_dir", {"cmd": "platform_home_dir", "args": {}}, {"ok": home}),
            ("daemon url sync", {"cmd": "zanu_local_url_sync", "args": {"url": "http://127.0.0.1:9000///"}},
             {"ok": None}),
            ("journal_open", {"cmd": "journal_open", "args": {"ns": "console", "id": "j1", "meta": "{\"a\":1}"}},
             {"ok": None}),
            ("journal_get", {"cmd": "journal_get", "args": {"ns": "console", "id": "j1"}}, journal_entry_ok),
            ("memory_write", {"cmd": "memory_write", "args": {"name": "notes.md", "content": "first line\n"}},
             {"ok": None}),
            ("memory_read", {"cmd": "memory_read", "args": {"name": "notes.md"}}, {"ok": "first line\n"}),
            ("project_projects_root", {"cmd": "project_projects_root", "args": {}},
             {"ok": os.path.join(home, "Halm Projects (halm-console-test)")}),
            ("write_secret_file", {"cmd": "write_secret_file", "args": {"name": "console-probe.json", "contents": "{}"}},
             {"ok": None}),
            ("list_secret_files", {"cmd": "list_secret_files", "args": {"prefix": "console-", "suffix": ".json"}},
             secret_files_ok),
            ("run_open", {"cmd": "run_open", "args": {"open": run_open}},
             lambda a: (a.get("ok") or {}).get("runId") == "r1"),
            ("run_get", {"cmd": "run_get", "args": {"runId": "r1"}}, run_ok),
            ("run_get unknown", {"cmd": "run_get", "args": {"runId": "nope"}}, {"ok": None}),
        ]
        calls = [c for _, c, _ in table]
        code, out, err = run(calls, env)
        check("exit code", code, 0)
        if len(out) != len(calls):
            failures.append(f"expected {len(calls)} lines, got {out!r} (stderr {err!r})")
        else:
            for (label, _, want), got in zip(table, out):
                if callable(want):
                    if not want(got):
                        failures.append(f"{label}: unexpected answer {got!r}")
                else:
                    check(label, got, want)
        data_dir = os.path.join(home, "data", "halm-console-test")
        check("packs store created", os.path.exists(os.path.join(data_dir, "packs.sqlite3")), True)
        secret = os.path.join(data_dir, "console-probe.json")
        check("secret file is private", os.path.exists(secret) and oct(os.stat(secret).st_mode & 0o777), "0o600")

        # A second console on the same profile while the first holds the lock gets the app's exit code.
        holder = subprocess.Popen([CONSOLE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        holder.stdin.write(json.dumps({"cmd": "packs_route_active", "args": {}}) + "\n")
        holder.stdin.flush()
        holder.stdout.readline()  # the holder is up and holds the lock
        code2, _, _ = run([], env)
        holder.stdin.close()
        holder.wait(timeout=60)
        check("second instance", code2, 75)

        # One line over the message limit: refused by its size alone, never echoed,
        # never held whole, and the next line is answered as usual.
        limit = (4 << 28) + (64 << 20)
        over = limit + 1
        big = subprocess.Popen([CONSOLE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        head = b'{"cmd":"packs_route_active","args":{"x":"'
        chunk = b"A" * (1 << 20)
        left = over - len(head) - 3
        big.stdin.write(head)
        while left > 0:
            n = min(left, len(chunk))
            big.stdin.write(chunk[:n])
            left -= n
        big.stdin.write(b'"}}\n{"cmd":"packs_route_active","args":{}}\n')
        big.stdin.flush()
        first, second = big.stdout.readline(), big.stdout.readline()
        with open(f"/proc/{big.pid}/status") as f:
            peak_kib = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
        big.stdin.close()
        big.wait(timeout=60)
        check("line over the limit", json.loads(first),
              {"err": f"console: message of {over} bytes is over the {limit}-byte limit"})
        check("the line after it", json.loads(second), {"ok": True})
        check("the oversized line was not held whole", peak_kib * 1024 < limit + (64 << 20), True)

    for f in failures:
        print("FAIL", f)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
