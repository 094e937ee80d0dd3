// Drives the canvas MCP server script through the official MCP SDK client over
// stdio, over snapshot files written here the way the program writes them.
// Usage: node canvas_client.mjs <sdk folder> <canvas script>
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";

const [sdkDir, script] = process.argv.slice(2);
const require = createRequire(path.join(sdkDir, "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const tsxCli = require.resolve("tsx/cli");

const home = fs.mkdtempSync(path.join(os.tmpdir(), "canvas-mcp-"));

async function connect(env) {
  const transport = new StdioClientTransport({
    command: process.execPath,
    args: [tsxCli, script],
    env: { PATH: process.env.PATH ?? "", ...env },
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr.on("data", (d) => (stderr += d));
  const client = new Client({ name: "canvas-test", version: "1.0.0" });
  await client.connect(transport);
  return { client, stderr: () => stderr };
}

const text = (r) => {
  assert.equal(r.content.length, 1);
  assert.equal(r.content[0].type, "text");
  return r.content[0].text;
};

try {
  // An empty XDG_DATA_HOME counts as unset: the folder is under HOME.
  {
    const { client, stderr } = await connect({ HOME: home, XDG_DATA_HOME: "" });
    const dir = path.join(home, ".local", "share", "app.halm.editor", "canvas-snapshots");
    assert.deepEqual(client.getServerVersion(), { name: "halm-canvas", version: "0.1.0" });
    assert.deepEqual(client.getServerCapabilities(), { resources: {}, tools: {} });
    assert.equal(text(await client.callTool({ name: "list_canvases", arguments: {} })), "[]");
    assert.deepEqual((await client.listResources()).resources, []);
    assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
    assert.ok(stderr().includes(`[halm-mcp-canvas] listening on stdio, snapshots_dir=${dir}`), stderr());
    await client.close();
  }

  const data = path.join(home, "data");
  const dir = path.join(data, "app.halm.editor", "canvas-snapshots");
  fs.mkdirSync(dir, { recursive: true });
  const saved = Date.UTC(2026, 0, 2, 3, 4, 5, 6);
  const put = (pageId, snap, mtimeSecs) => {
    const file = path.join(dir, pageId + ".json");
    fs.writeFileSync(file, typeof snap === "string" ? snap : JSON.stringify(snap));
    if (mtimeSecs !== undefined) fs.utimesSync(file, mtimeSecs, mtimeSecs);
  };
  const nowSecs = Date.now() / 1000;
  put("doc1", {
    pageId: "doc1", title: "Plan", canvasType: "doc", savedAt: saved,
    content: { type: "doc", content: [
      { type: "heading", attrs: { level: 9 }, content: [{ type: "text", text: "Deep" }] },
      { type: "heading", content: [{ type: "text", text: "Top" }] },
      { type: "paragraph", content: [{ type: "text", text: "Hello " }, { type: "text", text: "world" }] },
      { type: "bulletList", content: [{ type: "listItem", content: [{ type: "paragraph", content: [{ type: "text", text: "one" }] }] }] },
      "not a node",
    ] },
  }, nowSecs - 10);
  put("sheet1", {
    title: "Numbers", canvasType: "sheet", savedAt: saved,
    content: { rows: 3, cols: 28, cells: { A1: { value: 1 }, B1: { value: 2, formula: "=A1+1" }, AA1: { value: "aa" }, AB3: { value: "ab" } } },
  }, nowSecs - 20);
  put("slides1", {
    canvasType: "slides", savedAt: saved,
    content: { slides: [{ heading: "H", subheading: "S", blocks: [{ kind: "bullet", content: "b" }, { kind: "text", content: "t" }] }, { blocks: [] }] },
  }, nowSecs - 30);
  put("mail1", { title: "Note", canvasType: "email", savedAt: saved, content: { to: "a@b", subject: "Hi", body: "Body" } }, nowSecs - 40);
  put("other1", { title: "Board", canvasType: "board", savedAt: saved, content: { a: [1] } }, nowSecs - 50);
  put("bad-date", { title: "Bad", canvasType: "doc", savedAt: "never", content: {} }, nowSecs - 60);
  put("a b", { title: "blank" });
  put("broken", "{");

  const { client } = await connect({ HOME: home, XDG_DATA_HOME: data });
  const listed = JSON.parse(text(await client.callTool({ name: "list_canvases" })));
  assert.deepEqual(listed.map((p) => [p.pageId, p.title, p.canvasType]), [
    ["doc1", "Plan", "doc"], ["sheet1", "Numbers", "sheet"], ["slides1", "(untitled)", "slides"],
    ["mail1", "Note", "email"], ["other1", "Board", "board"], ["bad-date", "Bad", "doc"],
  ]);
  assert.ok(listed.every((p) => Number.isInteger(p.ageSeconds)));
  // Ages are whole seconds since the file was written (the server took a moment to start).
  assert.ok(listed[0].ageSeconds >= 10 && listed[0].ageSeconds < 100, String(listed[0].ageSeconds));
  const resources = (await client.listResources()).resources;
  const { description, ...rest } = resources[0];
  assert.deepEqual(rest, { uri: "halm-canvas://doc1", name: "Plan (doc)", mimeType: "text/plain" });
  assert.match(description, /^doc canvas, snapshot \d+s old$/);

  const read = async (pageId) => client.callTool({ name: "read_canvas", arguments: { pageId } });
  const head = (t, type) => `# ${t}\n*${type} · saved 2026-01-02T03:04:05.006Z*\n\n`;
  assert.equal(text(await read("doc1")), head("Plan", "doc") + "\n###### Deep\n\n# Top\nHello world\n- one\n\n");
  assert.equal(text(await read("sheet1")), head("Numbers", "sheet") + "1\t=A1+1" + "\t".repeat(25) + "aa\t\n" + "\t".repeat(27) + "ab");
  assert.equal(text(await read("slides1")), head("(untitled)", "slides") + "--- Slide 1 ---\n# H\n## S\n- b\nt\n\n--- Slide 2 ---");
  assert.equal(text(await read("mail1")), head("Note", "email") + "To: a@b\nSubject: Hi\n\nBody");
  assert.equal(text(await read("other1")), head("Board", "board") + '{\n  "a": [\n    1\n  ]\n}');
  const badDate = await read("bad-date");
  assert.equal(badDate.isError, true);
  assert.equal(text(badDate), "Invalid time value");
  const invalid = await read("a b");
  assert.deepEqual([invalid.isError, text(invalid)], [true, "invalid pageId: a b"]);
  const missing = await read("ghost");
  assert.deepEqual([missing.isError, text(missing)], [true, "no snapshot for ghost"]);
  const brokenRead = await read("broken");
  assert.deepEqual([brokenRead.isError, text(brokenRead)], [true, "no snapshot for broken"]);
  const unknown = await client.callTool({ name: "drop_tables", arguments: {} });
  assert.deepEqual([unknown.isError, text(unknown)], [true, "unknown tool: drop_tables"]);

  const res = await client.readResource({ uri: "halm-canvas://mail1" });
  assert.deepEqual(res.contents, [{ uri: "halm-canvas://mail1", mimeType: "text/plain", text: head("Note", "email") + "To: a@b\nSubject: Hi\n\nBody" }]);
  await assert.rejects(client.readResource({ uri: "file:///etc/passwd" }), /Not a halm-canvas:\/\/ URI: file:\/\/\/etc\/passwd/);
  await assert.rejects(client.readResource({ uri: "halm-canvas://ghost" }), /No snapshot for page ghost/);
  await assert.rejects(client.readResource({ uri: "halm-canvas://../x" }), /invalid pageId: \.\.\/x/);

  const search = async (args) => JSON.parse(text(await client.callTool({ name: "search_canvases", arguments: args })));
  assert.equal(text(await client.callTool({ name: "search_canvases", arguments: { query: "" } })), "(empty query)");
  assert.deepEqual(await search({ query: "WORLD" }), [{ pageId: "doc1", title: "Plan", snippet: "###### Deep # Top Hello world - one" }]);
  assert.equal((await search({ query: "o", limit: 0 })).length, 1);

  // Lower-casing may lengthen a text; the snippet is still cut at the hit.
  const pad = "x".repeat(70);
  put("turkish", { title: "T", canvasType: "email", savedAt: saved, content: { to: "", subject: "İİİİİİİİİİ", body: pad + "NEEDLE" + pad } }, nowSecs - 70);
  const [hit] = await search({ query: "needle" });
  assert.equal(hit.snippet, "…" + "x".repeat(60) + "NEEDLE" + "x".repeat(60) + "…");
  // A hit near the start has no leading ellipsis.
  assert.ok((await search({ query: "to:" })).every((h) => h.snippet.startsWith("To:")));

  for (let i = 0; i < 101; i++) put(`many-${i}`, { title: `m${i}`, canvasType: "doc", savedAt: saved, content: { text: "common" } });
  assert.equal((await search({ query: "common", limit: 500 })).length, 100);
  assert.equal((await search({ query: "common" })).length, 20);
  await client.close();
  process.exit(0);
} finally {
  fs.rmSync(home, { recursive: true, force: true });
}
