// The transport over the real console: answers, errors and call overlap.
import { readFileSync } from "node:fs";
import { request } from "node:http";
import { createServer, type AddressInfo } from "node:net";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { invoke, listen } from "../core/shell";
import { installConsoleShell, type ConsoleShell } from "./consoleInvoke";

// The real core starts its stores and the tests wait on real time-outs: a loaded machine
// (the whole suite in parallel) needs more than the default limits.
vi.setConfig({ testTimeout: 30_000, hookTimeout: 60_000 });

describe("installConsoleShell", () => {
  let shell: ConsoleShell;
  beforeEach(async () => {
    shell = await installConsoleShell();
  });
  afterEach(async () => {
    await shell.remove();
  });

  it("answers through the real dispatcher and rejects with the core's text", async () => {
    await invoke("storage_meta_set", { domain: "notes", key: "probe", value: "v1" });
    await expect(invoke("storage_meta_get", { domain: "notes", key: "probe" })).resolves.toBe("v1");
    await expect(invoke("no_such_command")).rejects.toBe("Command no_such_command not found");
    await expect(invoke("set_network_mode", {})).rejects.toBe(
      "invalid args `mode` for command `set_network_mode`: command set_network_mode missing required key mode",
    );
  });

  it("keeps many calls in flight and matches each answer to its call", async () => {
    const keys = Array.from({ length: 20 }, (_, i) => `k${i}`);
    await Promise.all(keys.map((k) => invoke("storage_meta_set", { domain: "notes", key: k, value: k.toUpperCase() })));
    const got = await Promise.all(keys.map((k) => invoke("storage_meta_get", { domain: "notes", key: k })));
    expect(got).toEqual(keys.map((k) => k.toUpperCase()));
  });

  it("removes itself; its transport refuses calls once the console ended; a new one starts afresh", async () => {
    const transport = window.__halmIpc!;
    await shell.remove();
    expect(window.__halmIpc).toBeUndefined();
    await expect(transport.invoke("storage_meta_get", { domain: "notes", key: "probe" })).rejects.toThrow(/the console ended/);
    shell = await installConsoleShell();
    await expect(invoke("storage_meta_get", { domain: "notes", key: "probe" })).resolves.toBeNull();
  });
});

async function freePort(): Promise<number> {
  const s = createServer();
  await new Promise<void>((r) => s.listen(0, "127.0.0.1", () => r()));
  const port = (s.address() as AddressInfo).port;
  await new Promise<void>((r) => s.close(() => r()));
  return port;
}

function postJson(port: number, token: string, body: unknown): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const req = request(
      { host: "127.0.0.1", port, path: "/mcp", method: "POST", headers: { "content-type": "application/json", authorization: `Bearer ${token}` } },
      (res) => {
        const parts: Buffer[] = [];
        res.on("data", (c: Buffer) => parts.push(c));
        res.on("end", () => resolve(JSON.parse(Buffer.concat(parts).toString("utf8"))));
      },
    );
    req.on("error", reject);
    req.end(JSON.stringify(body));
  });
}

describe("installConsoleShell events", () => {
  it("routes the core's events to listeners while other calls run", async () => {
    const port = await freePort();
    const shell = await installConsoleShell({ env: { HALM_TEST_MODE: "1", HALM_TEST_MCP_PORT: String(port) } });
    try {
      await invoke("mcp_bridge_start");
      const token = readFileSync(join(shell.dataDir, "mcp-render-bridge", "token"), "utf8").trim();
      const seen: Array<{ callId: number; name: string }> = [];
      // The page's part: answer each forwarded tool call through the core.
      const off = await listen<{ callId: number; name: string }>("mcp:tools-call", ({ payload }) => {
        seen.push(payload);
        void invoke("mcp_bridge_result", { callId: payload.callId, result: { content: [{ type: "text", text: "from the page" }] } });
      });
      const answer = await postJson(port, token, { jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "morphview_list" } });
      off();
      expect(seen.map((e) => e.name)).toEqual(["morphview_list"]);
      expect(answer).toMatchObject({ id: 1, result: { content: [{ type: "text", text: "from the page" }] } });
      expect(shell.events.map((e) => e.event)).toContain("mcp:tools-call");
    } finally {
      await invoke("mcp_bridge_stop").catch(() => null);
      await shell.remove();
    }
  });
});
