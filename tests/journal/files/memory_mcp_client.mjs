// Drives the memory MCP server script through the official MCP SDK client over
// stdio. Usage: node memory_mcp_client.mjs <script folder> <data home>
// Exits non-zero with a message on the first mismatch.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const [scriptDir, dataHome] = process.argv.slice(2);
const require = createRequire(path.join(scriptDir, "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

const memDir = path.join(dataHome, "app.halm.editor", "memory");
const transport = new StdioClientTransport({
  command: process.execPath,
  args: [require.resolve("tsx/cli"), path.join(scriptDir, "index.ts")],
  env: { PATH: process.env.PATH ?? "", HOME: dataHome, XDG_DATA_HOME: dataHome },
  stderr: "pipe",
});
const client = new Client({ name: "halm-test", version: "1.0.0" });
await client.connect(transport);

const text = (r) => {
  assert.equal(r.content.length, 1);
  assert.equal(r.content[0].type, "text");
  return r.content[0].text;
};
const call = (name, args) => client.callTool({ name, arguments: args });

assert.deepEqual(client.getServerVersion(), { name: "halm-memory", version: "0.1.0" });
assert.deepEqual(client.getServerCapabilities(), { resources: {}, tools: {} });

const { tools } = await client.listTools();
assert.deepEqual(tools.map((t) => t.name), ["remember", "recall", "list_memory", "write_memory", "delete_memory"]);
assert.equal(
  tools[0].description,
  "Append one short fact to a Halm memory file (e.g. feedback.md, user.md, decisions.md). " +
    "Use sparingly — only for facts worth keeping across sessions. " +
    "Same memory directory the Halm desktop app reads on startup.",
);
assert.equal(tools[0].inputSchema.properties.file.description, "Memory filename, must end in .md");
assert.equal(tools[0].inputSchema.properties.fact.description, "One-line fact to remember. No newlines.");
assert.deepEqual(tools[0].inputSchema.required, ["file", "fact"]);
assert.equal(tools[1].description, "Read the full contents of one Halm memory file.");
assert.equal(tools[2].description, "List every Halm memory file with a one-line preview.");
assert.equal(
  tools[3].description,
  "Replace the entire contents of a Halm memory file. Destructive — prefer `remember` for incremental adds. " +
    "Use only when restructuring an existing file or first-creating a new one.",
);
assert.equal(tools[4].description, "Delete a Halm memory file. Irreversible.");

// Files the program wrote before the script started.
assert.equal(text(await call("recall", { file: "from-halm.md" })), "# From halm\nwritten by the program\n");
const listed = JSON.parse(text(await call("list_memory", {})));
assert.deepEqual(listed.map((e) => e.name), ["MEMORY.md", "alpha.md", "from-halm.md", "Zeta.md"]);
assert.equal(listed[2].preview, "From halm\nwritten by the program\n");
assert.equal(text(await call("list_memory", {})), JSON.stringify(listed, null, 2));

// The five tools.
const fact = "x".repeat(120);
assert.equal(text(await call("remember", { file: "user.md", fact })), `Saved to user.md: "${"x".repeat(100)}"`);
let r = await call("remember", { file: "user.md", fact: "two\nlines" });
assert.equal(r.isError, true);
assert.equal(text(r), "memory line must not contain newlines");
r = await call("remember", { file: "bad name.md", fact: "a" });
assert.equal(r.isError, true);
assert.equal(text(r), "memory name may only contain letters, digits, dash, underscore");
assert.equal(text(await call("recall", { file: "missing.md" })), "(no memory file named missing.md)");
assert.equal(text(await call("write_memory", { file: "script.md", content: "héllo" })), "Wrote script.md (5 chars)");
assert.equal(text(await call("delete_memory", { file: "nothing.md" })), "Deleted nothing.md");
assert.equal(text(await call("delete_memory", { file: "alpha.md" })), "Deleted alpha.md");
assert.equal(fs.existsSync(path.join(memDir, "alpha.md")), false);
r = await call("recall", {});
assert.equal(r.isError, true);
assert.equal(text(r), "memory name must be 1–128 chars");
r = await call("no_such_tool", {});
assert.equal(r.isError, true);
assert.equal(text(r), "unknown tool: no_such_tool");

// Resources.
const { resources } = await client.listResources();
assert.deepEqual(resources[0], {
  uri: "memory://MEMORY.md",
  name: "MEMORY.md",
  mimeType: "text/markdown",
  description: "Main",
});
const read = await client.readResource({ uri: "memory://script.md" });
assert.deepEqual(read.contents, [{ uri: "memory://script.md", mimeType: "text/markdown", text: "héllo" }]);
await assert.rejects(client.readResource({ uri: "file:///etc/passwd" }), /Not a memory:\/\/ URI: file:\/\/\/etc\/passwd/);

await client.close();
console.log("memory MCP client: all checks passed");
