// Tables for the relay script's pure functions, and its in-flight cap against
// a bridge that never answers. Run: node --import tsx --test relay.test.ts
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  appDataBase,
  bridgeDir,
  decideResponse,
  ENABLE_HINT,
  errorResponse,
  idOf,
  listenOwner,
  readPort,
  SQUAT_202,
  STALE_TOKEN_HINT,
  timeoutHint,
} from "../../src/mcp/scripts/morphview/index.ts";

const here = path.dirname(fileURLToPath(import.meta.url));
const relayPath = path.resolve(here, "../../src/mcp/scripts/morphview/index.ts");

test("idOf", () => {
  const rows: [unknown, unknown][] = [
    [[{ id: 1 }], null],
    [{ id: 5 }, 5],
    [{ id: "a" }, "a"],
    [{ id: null }, null],
    [{ id: { k: 1 } }, { k: 1 }],
    [{ method: "x" }, undefined],
    ["text", undefined],
    [5, undefined],
    [null, undefined],
  ];
  for (const [msg, want] of rows) assert.deepEqual(idOf(msg), want, JSON.stringify(msg));
});

test("errorResponse", () => {
  assert.equal(errorResponse(undefined, -32000, "m"), '{"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"m"}}');
  assert.equal(errorResponse(7, -32700, "p"), '{"jsonrpc":"2.0","id":7,"error":{"code":-32700,"message":"p"}}');
});

test("decideResponse", () => {
  const err = (id: unknown, message: string) => errorResponse(id, -32000, message);
  const keyed400 = '{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batch requests are not supported"}}';
  const rows: [string, unknown, Parameters<typeof decideResponse>[1], string | undefined][] = [
    ["notification, bridge down", undefined, { kind: "failed", timedOut: false }, undefined],
    ["notification, error body", undefined, { kind: "response", status: 400, body: keyed400 }, undefined],
    ["notification, other user", undefined, { kind: "other-user", port: 9878 }, undefined],
    ["bridge down", 1, { kind: "failed", timedOut: false }, err(1, ENABLE_HINT)],
    ["null id, bridge down", null, { kind: "failed", timedOut: false }, err(null, ENABLE_HINT)],
    ["timed out", "a", { kind: "failed", timedOut: true }, err("a", timeoutHint(35000))],
    ["202 for a request", 2, { kind: "response", status: 202, body: "" }, err(2, SQUAT_202)],
    ["401", 3, { kind: "response", status: 401, body: "{}" }, err(3, STALE_TOKEN_HINT)],
    ["empty body", 4, { kind: "response", status: 500, body: "  \n" }, err(4, "Halm returned HTTP 500 with an empty body.")],
    ["400 with id null is re-keyed", 7, { kind: "response", status: 400, body: keyed400 },
      '{"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"batch requests are not supported"}}'],
    ["batch key null keeps the body", null, { kind: "response", status: 400, body: ` ${keyed400} ` }, keyed400],
    ["400 that is not JSON", 8, { kind: "response", status: 400, body: "nope" }, "nope"],
    ["400 that is an array", 8, { kind: "response", status: 400, body: "[1]" }, "[1]"],
    ["400 with its own id", 8, { kind: "response", status: 403, body: '{"id":2}' }, '{"id":2}'],
    ["success passed through trimmed", 9, { kind: "response", status: 200, body: ' {"id":9}\n' }, '{"id":9}'],
    ["429 keeps its id", 9, { kind: "response", status: 429, body: '{"id":9,"error":{}}' }, '{"id":9,"error":{}}'],
  ];
  for (const [label, key, outcome, want] of rows) assert.equal(decideResponse(key, outcome, 35000), want, label);
  assert.match(timeoutHint(35000), /^Halm did not answer within 35 seconds — /);
  assert.match(
    decideResponse(1, { kind: "other-user", port: 9999 }) ?? "",
    /"code":-32000,"message":"Another user's program is listening on 127\.0\.0\.1:9999/,
  );
});

test("appDataBase and bridgeDir", () => {
  const home = "/home/u";
  const rows: [string, Record<string, string>, string][] = [
    ["linux", {}, "/home/u/.local/share"],
    ["linux", { XDG_DATA_HOME: "/x" }, "/x"],
    ["linux", { XDG_DATA_HOME: "" }, "/home/u/.local/share"],
    ["darwin", { XDG_DATA_HOME: "/x" }, "/home/u/Library/Application Support"],
    ["win32", { APPDATA: "C:/AD" }, "C:/AD"],
    ["win32", { APPDATA: "" }, path.join(home, "AppData", "Roaming")],
    ["freebsd", {}, "/home/u/.local/share"],
  ];
  for (const [platform, env, want] of rows) assert.equal(appDataBase(platform, env, home), want, `${platform} ${JSON.stringify(env)}`);
  assert.equal(bridgeDir({ HALM_MCP_BRIDGE_DIR: "/b" }, "linux", home), "/b");
  assert.equal(bridgeDir({ HALM_MCP_BRIDGE_DIR: "", XDG_DATA_HOME: "/x" }, "linux", home), "/x/app.halm.editor/mcp-render-bridge");
});

test("readPort", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "relay-port-"));
  try {
    const rows: [string | undefined, number][] = [
      [undefined, 9878],
      ['{"port":1234}', 1234],
      ['{"port":"1234"}', 9878],
      ['{"port":1e999}', 9878],
      ["{", 9878],
      ["{}", 9878],
    ];
    for (const [text, want] of rows) {
      fs.rmSync(path.join(dir, "bridge.json"), { force: true });
      if (text !== undefined) fs.writeFileSync(path.join(dir, "bridge.json"), text);
      assert.equal(readPort(dir), want, String(text));
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("listenOwner", () => {
  const head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const row = (local: string, st: string, uid: number) =>
    `   0: ${local} 00000000:0000 ${st} 00000000:00000000 00:00000000 00000000 ${uid} 0 1 1 0000000000000000 100 0 0 10 0\n`;
  const v4 = (a: string, port: number) => `${a}:${port.toString(16).toUpperCase().padStart(4, "0")}`;
  const lo = "0100007F"; // 127.0.0.1 as a little-endian host prints it
  const any = "00000000";
  const mapped = "0000000000000000FFFF00000100007F";
  const rows: [string[], "self" | "other" | "none"][] = [
    [[head + row(v4(lo, 9878), "0A", 1000)], "self"],
    [[head + row(v4(lo, 9878), "0A", 0)], "other"],
    [[head + row(v4(any, 9878), "0A", 0)], "other"],
    [[head + row(v4(lo, 9878), "01", 0)], "none"],
    [[head + row(v4(lo, 9879), "0A", 0)], "none"],
    [[head + row(v4("0200007F", 9878), "0A", 0)], "none"],
    [[head, head + row(v4(mapped, 9878), "0A", 0)], "other"],
    [[head + row(v4(lo, 9878), "0A", 1000), head + row(v4("00000000000000000000000000000000", 9878), "0A", 5)], "other"],
    [[head + row(v4(lo, 9878), "0A", 1000), head + row(v4("00000000000000000000000001000000", 9878), "0A", 5)], "self"],
  ];
  for (const [tables, want] of rows) assert.equal(listenOwner(tables, 9878, 1000), want, tables.join("|"));
});

test("at most four forwards in flight against a bridge that stalls", async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "relay-stall-"));
  let open = 0;
  let peak = 0;
  const seen: http.IncomingHttpHeaders[] = [];
  const held: http.ServerResponse[] = [];
  const server = http.createServer((req, res) => {
    open += 1;
    peak = Math.max(peak, open);
    seen.push(req.headers);
    held.push(res);
    req.socket.on("close", () => (open -= 1));
    req.resume();
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const port = (server.address() as { port: number }).port;
  try {
    fs.writeFileSync(path.join(dir, "bridge.json"), JSON.stringify({ port }));
    fs.writeFileSync(path.join(dir, "token"), " tok \n");
    const require = createRequire(path.join(process.cwd(), "package.json"));
    const child = spawn(process.execPath, [require.resolve("tsx/cli"), relayPath], {
      env: {
        PATH: process.env.PATH ?? "",
        HOME: dir,
        HALM_MCP_BRIDGE_DIR: dir,
        HALM_TEST_MODE: "1",
        HALM_MCP_RELAY_TEST_TIMEOUT_MS: "1500",
      },
      stdio: ["pipe", "pipe", "pipe"],
    });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    const lines = Array.from({ length: 6 }, (_, i) => JSON.stringify({ jsonrpc: "2.0", id: i, method: "ping" })).join("\n");
    child.stdin.end(lines + "\n");
    const code = await new Promise<number | null>((r) => child.on("close", r));
    assert.equal(code, 0, err);
    const answers = out.split("\n").filter((l) => l !== "").map((l) => JSON.parse(l));
    assert.equal(answers.length, 6, out);
    assert.deepEqual(answers.map((a) => a.id).sort(), [0, 1, 2, 3, 4, 5]);
    for (const a of answers) assert.deepEqual(a.error, { code: -32000, message: timeoutHint(1500) });
    assert.equal(peak, 4);
    assert.equal(seen.length, 6);
    assert.equal(seen[0].authorization, "Bearer tok");
    assert.equal(seen[0].host, `127.0.0.1:${port}`);
    assert.match(err, /timed out: /);
  } finally {
    for (const r of held) r.destroy();
    server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
