// Drives the MCP bridge with the official MCP SDK client, over HTTP or through
// the relay script over stdio. The caller (console_mcp_sdk_test.py) runs the
// bridge in the console and plays the page.
//
// Usage: node sdk_client.mjs <mode> <sdk folder> <json options>
//   http          {port, token, catalogue}
//   relay         {relay, bridgeDir, catalogue}
//   relay-down    {relay, bridgeDir}
//   relay-stale   {relay, bridgeDir}
//   relay-raw     {relay, bridgeDir}
// Exits non-zero with a message on the first mismatch.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const [mode, sdkDir, optText] = process.argv.slice(2);
const opts = JSON.parse(optText);
const require = createRequire(path.join(sdkDir, "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");
const tsxCli = require.resolve("tsx/cli");

const ENABLE_HINT =
  "Halm isn't reachable on the render bridge. Launch the Halm desktop app and turn on Settings → Memory → " +
  'External MCP clients → "Render views (this app)". The bridge is off by default and only listens while Halm is running.';
const STALE_HINT =
  "Halm rejected the bearer token (401). It was likely regenerated — re-copy the token / config from Settings → " +
  "Memory → External MCP clients → Render views, and update this client, then restart it.";

function relayEnv() {
  return { PATH: process.env.PATH ?? "", HOME: process.env.HOME ?? "/nonexistent", HALM_MCP_BRIDGE_DIR: opts.bridgeDir };
}

function relayTransport() {
  return new StdioClientTransport({
    command: process.execPath,
    args: [tsxCli, opts.relay],
    env: relayEnv(),
    stderr: "pipe",
  });
}

async function exercise(client) {
  assert.deepEqual(client.getServerVersion(), { name: "halm-render", version: "0.10.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  assert.match(client.getInstructions(), /^Halm render bridge\. /);

  const golden = JSON.parse(fs.readFileSync(opts.catalogue, "utf8"));
  const { tools } = await client.listTools();
  assert.deepEqual(tools, golden);

  const r = await client.callTool({ name: "morphview_show_data", arguments: { title: "t", render: "table", rows: [] } });
  assert.deepEqual(r, { content: [{ type: "text", text: "page:morphview_show_data" }] });
  const refused = await client.callTool({ name: "morphview_render", arguments: { server: "s", tool: "form" } });
  assert.equal(refused.isError, true);
  assert.equal(refused.content[0].text, "the 'form' tool (write hand) is not available over the external MCP bridge");
  const unknown = await client.callTool({ name: "nope", arguments: {} });
  assert.equal(unknown.isError, true);
  assert.match(unknown.content[0].text, /^unknown tool 'nope'; available tools: morphview_discover, /);
  assert.deepEqual(await client.ping(), {});
}

async function expectConnectFailure(transport, hint) {
  const client = new Client({ name: "halm-test", version: "1.0.0" });
  await assert.rejects(client.connect(transport), (e) => {
    assert.equal(e.code, -32000, String(e));
    assert.ok(String(e.message).includes(hint), e.message);
    return true;
  });
  await transport.close().catch(() => {});
}

// Writes raw lines to the relay and collects every line it prints until it ends.
function rawRelay(input) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [tsxCli, opts.relay], { env: relayEnv(), stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.on("error", reject);
    child.on("close", (code) => resolve({ code, lines: out.split("\n").filter((l) => l !== ""), err }));
    child.stdin.end(input);
  });
}

switch (mode) {
  case "http": {
    const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${opts.port}/mcp`), {
      requestInit: { headers: { Authorization: `Bearer ${opts.token}` } },
    });
    const client = new Client({ name: "sdk-over-http", version: "1.0.0" });
    await client.connect(transport);
    await exercise(client);
    await client.close();
    break;
  }
  case "relay": {
    const client = new Client({ name: "sdk-over-relay", version: "1.0.0" });
    await client.connect(relayTransport());
    await exercise(client);
    await client.close();
    break;
  }
  case "relay-down":
    await expectConnectFailure(relayTransport(), ENABLE_HINT);
    break;
  case "relay-stale":
    await expectConnectFailure(relayTransport(), STALE_HINT);
    break;
  case "relay-raw": {
    const notification = JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" });
    const badRequest = JSON.stringify({ jsonrpc: "2.0", id: 7 });
    const nullId = JSON.stringify({ jsonrpc: "2.0", id: null, method: "ping" });
    const last = JSON.stringify({ jsonrpc: "2.0", id: "last", method: "ping" });
    // The last line has no line end: it is still answered before the relay ends.
    const r = await rawRelay(`{bad\n${notification}\n\n${badRequest}\n${nullId}\n${last}`);
    assert.equal(r.code, 0, r.err);
    const byId = new Map(r.lines.map((l) => [JSON.stringify(JSON.parse(l).id), JSON.parse(l)]));
    assert.equal(r.lines.length, 4, r.lines.join("\n"));
    const parse = r.lines.map((l) => JSON.parse(l)).find((m) => m.error?.code === -32700);
    assert.equal(parse.id, null);
    assert.match(parse.error.message, /^parse error: /);
    // The bridge's 400 (id null) comes back keyed to the request.
    assert.deepEqual(byId.get("7"), {
      jsonrpc: "2.0", id: 7, error: { code: -32600, message: "invalid request: missing field `method`" },
    });
    assert.deepEqual(byId.get('"last"'), { jsonrpc: "2.0", id: "last", result: {} });
    assert.ok(r.lines.includes('{"jsonrpc":"2.0","id":null,"result":{}}'), r.lines.join("\n"));
    assert.match(r.err, /^\[halm-mcp-render\] stdio shim up \(target http:\/\/127\.0\.0\.1:\d+\/mcp, token present\)/);
    break;
  }
  default:
    throw new Error("unknown mode " + mode);
}
process.exit(0);
