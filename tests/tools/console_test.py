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
        calls = [
            {"cmd": "storage_info", "args": {}},
            {"cmd": "packs_route_active", "args": {"ignored": 1}},
            {"cmd": "no_such_command", "args": {}},
            {"cmd": "set_network_mode", "args": {}},
            {"cmd": "storage_meta_set", "args": {"domain": "notes", "key": "console.probe", "value": "1"}},
            {"cmd": "storage_meta_get", "args": {"domain": "notes", "key": "console.probe"}},
            {"cmd": "list_popouts", "args": {}},
        ]
        code, out, err = run(calls, env)
        check("exit code", code, 0)
        if len(out) != len(calls):
            failures.append(f"expected {len(calls)} lines, got {out!r} (stderr {err!r})")
        else:
            info = out[0].get("ok")
            if not isinstance(info, dict) or not info.get("app_data_dir", "").endswith("halm-console-test"):
                failures.append(f"storage_info: {out[0]!r}")
            else:
                domains = [d["domain"] for d in info["domains"]]
                check("storage_info domains", len(domains) >= 6, True)
            check("packs_route_active", out[1], {"ok": True})
            check("unknown command", out[2], {"err": "Command no_such_command not found"})
            check("missing argument", out[3], {"err": "invalid args `mode` for command `set_network_mode`: "
                                                      "command set_network_mode missing required key mode"})
            check("meta set", "ok" in out[4], True)
            check("meta get", out[5], {"ok": "1"})
            check("no popouts without a window", out[6], {"ok": []})
        data_dir = os.path.join(home, "data", "halm-console-test")
        check("packs store created", os.path.exists(os.path.join(data_dir, "packs.sqlite3")), True)

        # A second console on the same profile while the first holds the lock gets the app's exit code.
        holder = subprocess.Popen([CONSOLE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        holder.stdin.write(json.dumps({"cmd": "packs_route_active", "args": {}}) + "\n")
        holder.stdin.flush()
        holder.stdout.readline()  # the holder is up and holds the lock
        code2, _, _ = run([], env)
        holder.stdin.close()
        holder.wait(timeout=60)
        check("second instance", code2, 75)

    for f in failures:
        print("FAIL", f)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
