// An outside MCP host for the end-to-end test: the official MCP SDK client
// over HTTP with the bearer against the program's loopback bridge. It lists
// the tools, makes the calls given, and prints one JSON line:
// {tools: [names], results: [{isError, text}]}.
//
// Usage: node mcp_external_client.mjs <web folder> '{"port":N,"token":"…","calls":[{"name":…,"arguments":{…}}]}'
import { createRequire } from "node:module";
import path from "node:path";

const [webDir, optText] = process.argv.slice(2);
const opts = JSON.parse(optText);
const require = createRequire(path.join(webDir, "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");

const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${opts.port}/mcp`), {
  requestInit: { headers: { Authorization: `Bearer ${opts.token}` } },
});
const client = new Client({ name: "e2e-host", version: "1.0.0" });
await client.connect(transport);
const { tools } = await client.listTools();
const results = [];
for (const c of opts.calls ?? []) {
  const r = await client.callTool({ name: c.name, arguments: c.arguments ?? {} });
  results.push({ isError: r.isError === true, text: (r.content ?? []).map((x) => x.text ?? "").join("\n") });
}
process.stdout.write(JSON.stringify({ tools: tools.map((t) => t.name), results }) + "\n");
await client.close();
