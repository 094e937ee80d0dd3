// The memory MCP script, run by an MCP host before the program ever ran, makes
// the data and memory folders private, as the program itself does.
// Usage: node memory_folder.mjs <script folder>
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";

const [scriptDir] = process.argv.slice(2);
const require = createRequire(path.join(scriptDir, "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

// The usual umask, under which a plain mkdir gives 0755.
process.umask(0o022);
const home = fs.mkdtempSync(path.join(os.tmpdir(), "halm-memory-folder-"));
try {
  const dataHome = path.join(home, "data");
  const transport = new StdioClientTransport({
    command: process.execPath,
    args: [require.resolve("tsx/cli"), path.join(scriptDir, "index.ts")],
    env: { PATH: process.env.PATH ?? "", HOME: home, XDG_DATA_HOME: dataHome },
    stderr: "pipe",
  });
  const client = new Client({ name: "halm-test", version: "1.0.0" });
  await client.connect(transport);
  const { tools } = await client.listTools();
  assert.ok(tools.length > 0);
  await client.close();

  const mode = (p) => fs.statSync(p).mode & 0o777;
  for (const dir of [path.join(dataHome, "app.halm.editor"), path.join(dataHome, "app.halm.editor", "memory")])
    assert.equal(mode(dir).toString(8), "700", dir);
} finally {
  fs.rmSync(home, { recursive: true, force: true });
}
