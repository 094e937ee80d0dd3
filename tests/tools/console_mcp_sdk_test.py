#!/usr/bin/env python3
"""The official MCP SDK client against the bridge run by the console: over HTTP, and through the
relay script the console writes out. This script plays the page."""
import json
import os
import shutil
import subprocess

from console_lib import LiveConsole, Profile, Table, free_port, main_of
from console_mcp_test import Driver, Endpoint, token_of

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SDK_DIR = os.path.join(ROOT, "src", "mcp", "scripts", "canvas")
CLIENT = os.path.join(ROOT, "tests", "mcp", "sdk_client.mjs")
CATALOGUE = os.path.join(ROOT, "tests", "mcp", "fixtures", "tools_catalogue.json")


def node_run(t, label, mode, opts):
    r = subprocess.run(["node", CLIENT, mode, SDK_DIR, json.dumps(opts)], capture_output=True, text=True, timeout=180)
    t.check(f"{label} (stderr {r.stderr[-1500:]!r})", r.returncode, 0)


def main(console):
    t = Table("mcp-sdk")
    if not shutil.which("node") or not os.path.isdir(os.path.join(SDK_DIR, "node_modules", "@modelcontextprotocol")):
        print(f"SKIP: node or the MCP SDK is missing (run scripts/setup for {SDK_DIR})")
        return 1
    port = free_port()
    with Profile(console, {"HALM_TEST_MODE": "1", "HALM_TEST_MCP_PORT": str(port)}) as p, LiveConsole(p) as live:
        bridge_dir = os.path.join(p.data_dir, "mcp-render-bridge")
        relay = live.call("morphview_mcp_install_shim")["ok"]
        t.check("relay written", os.path.isfile(relay), True)
        node_run(t, "relay with the bridge down", "relay-down", {"relay": relay, "bridgeDir": bridge_dir})

        t.check("start", live.call("mcp_bridge_start")["ok"]["running"], True)
        token = token_of(p)
        with open(CATALOGUE) as f:
            golden = json.load(f)
        # The catalogue travels with its object members in ascending key order.
        status, raw = Endpoint(port, token).post({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})
        t.check("tools/list body is the sorted-key catalogue",
                json.dumps(raw, ensure_ascii=False, separators=(",", ":")),
                json.dumps({"jsonrpc": "2.0", "id": 1, "result": {"tools": [
                    json.loads(json.dumps(x, sort_keys=True)) for x in golden]}}, ensure_ascii=False, separators=(",", ":")))

        driver = Driver(live)
        try:
            node_run(t, "SDK client over HTTP", "http", {"port": port, "token": token, "catalogue": CATALOGUE})
            node_run(t, "SDK client through the relay", "relay", {"relay": relay, "bridgeDir": bridge_dir, "catalogue": CATALOGUE})
            node_run(t, "raw lines through the relay", "relay-raw", {"relay": relay, "bridgeDir": bridge_dir})
        finally:
            driver.stop()
        t.check("the page answered both clients", [pl["name"] for pl in driver.payloads], ["morphview_show_data"] * 2)
        t.check("clients seen", sorted(c["name"] for c in live.call("mcp_bridge_status")["ok"]["clients"]),
                ["sdk-over-http", "sdk-over-relay"])

        # A token file that no longer matches the running server.
        with open(os.path.join(bridge_dir, "token"), "w") as f:
            f.write("stale")
        node_run(t, "relay with a stale token", "relay-stale", {"relay": relay, "bridgeDir": bridge_dir})
        live.call("mcp_bridge_stop")
        node_run(t, "relay after stop", "relay-down", {"relay": relay, "bridgeDir": bridge_dir})
    return t.finish()


if __name__ == "__main__":
    main_of(main)
