#!/usr/bin/env bun
/**
 * halm-canvas: a read-only MCP server over the Halm desktop app's canvas pages.
 *
 * The Halm desktop app keeps a snapshot of each open canvas page (a document,
 * sheet, slide deck or e-mail) as one JSON file. This server offers those
 * snapshots to outside AI assistants as MCP resources and through three tools
 * (list, read as plain text, search). It never writes.
 *
 * Folder served (the default Halm profile):
 *   Linux and others: $XDG_DATA_HOME/app.halm.editor/canvas-snapshots
 *                     (else ~/.local/share/app.halm.editor/canvas-snapshots)
 *   macOS:            ~/Library/Application Support/app.halm.editor/canvas-snapshots
 *   Windows:          %APPDATA%\app.halm.editor\canvas-snapshots
 *                     (else ~\AppData\Roaming\app.halm.editor\canvas-snapshots)
 *
 * Run it with bun (or with Node through tsx: `npx tsx index.ts`) and speak MCP
 * over stdio. A host configuration entry looks like:
 *
 *   "mcpServers": {
 *     "halm-canvas": { "command": "bun", "args": ["/absolute/path/to/index.ts"] }
 *   }
 *
 * Standard output carries only protocol messages; diagnostics go to stderr.
 */

import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import {
  CallToolRequestSchema,
  ListResourcesRequestSchema,
  ListToolsRequestSchema,
  ReadResourceRequestSchema,
} from "@modelcontextprotocol/sdk/types.js";
import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";
import { fileURLToPath } from "node:url";

const APP_ID = "app.halm.editor";
const URI_PREFIX = "halm-canvas://";
const MIME = "text/plain";
const SNIPPET_CONTEXT = 60;

export interface Snapshot {
  pageId?: unknown;
  title?: unknown;
  canvasType?: unknown;
  content?: unknown;
  savedAt?: unknown;
}

export interface PageEntry {
  pageId: string;
  title: string;
  canvasType: string;
  size: number;
  mtime: number;
}

function envVar(name: string): string | undefined {
  const v = process.env[name];
  return v === undefined || v === "" ? undefined : v;
}

/** The per-platform folder that holds the app's data folders; an empty variable counts as unset. */
export function appDataBase(): string {
  const home = os.homedir();
  switch (process.platform) {
    case "darwin":
      return path.join(home, "Library", "Application Support");
    case "win32":
      return envVar("APPDATA") ?? path.join(home, "AppData", "Roaming");
    default:
      return envVar("XDG_DATA_HOME") ?? path.join(home, ".local", "share");
  }
}

/** The snapshot folder of the default Halm profile, fixed when the script loads. */
export const SNAPSHOTS_DIR = path.join(appDataBase(), APP_ID, "canvas-snapshots");

export function isSafePageId(id: string): boolean {
  return /^[A-Za-z0-9_-]{1,128}$/.test(id);
}

function nonEmptyText(v: unknown): string | undefined {
  return typeof v === "string" && v !== "" ? v : undefined;
}

/** The snapshot of one page, or undefined when it is missing or not JSON. */
export function readSnapshot(pageId: string, dir: string = SNAPSHOTS_DIR): Snapshot | undefined {
  if (!isSafePageId(pageId)) throw new Error("invalid pageId: " + pageId);
  try {
    const parsed = JSON.parse(fs.readFileSync(path.join(dir, pageId + ".json"), "utf8"));
    return parsed !== null && typeof parsed === "object" ? (parsed as Snapshot) : {};
  } catch {
    return undefined;
  }
}

export function titleOf(s: Snapshot): string {
  return nonEmptyText(s.title) ?? "(untitled)";
}

export function typeOf(s: Snapshot): string {
  return nonEmptyText(s.canvasType) ?? "doc";
}

/** Every readable snapshot, most recently written first. */
export function listPages(dir: string = SNAPSHOTS_DIR): PageEntry[] {
  if (!fs.existsSync(dir)) return [];
  const out: PageEntry[] = [];
  for (const name of fs.readdirSync(dir)) {
    if (!name.endsWith(".json")) continue;
    const pageId = name.slice(0, -5);
    if (!isSafePageId(pageId)) continue;
    try {
      const st = fs.statSync(path.join(dir, name));
      const snap = readSnapshot(pageId, dir);
      if (!snap) continue;
      out.push({ pageId, title: titleOf(snap), canvasType: typeOf(snap), size: st.size, mtime: st.mtimeMs });
    } catch {
      // One unreadable file skips only itself.
    }
  }
  out.sort((a, b) => b.mtime - a.mtime);
  return out;
}

export function ageSeconds(mtime: number, now: number = Date.now()): number {
  return Math.round((now - mtime) / 1000);
}

// ---- flattening canvas content to text

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => v !== null && typeof v === "object" && !Array.isArray(v);
const textOf = (v: unknown): string => (v === undefined || v === null ? "" : String(v));

export function flattenDoc(node: unknown): string {
  if (!isObj(node)) return "";
  if (typeof node.text === "string" && node.text !== "") return node.text;
  const kids = Array.isArray(node.content) ? node.content.map(flattenDoc).join("") : "";
  switch (node.type) {
    case "heading": {
      const raw = isObj(node.attrs) ? Number(node.attrs.level) : NaN;
      const level = Number.isFinite(raw) ? Math.min(6, Math.max(1, Math.trunc(raw))) : 1;
      return "\n" + "#".repeat(level) + " " + kids + "\n";
    }
    case "paragraph":
      return kids + "\n";
    case "listItem":
      return "- " + kids + "\n";
    default:
      return kids;
  }
}

/** The column letters of a zero-based column index: A..Z, then AA, AB and so on. */
export function columnName(index: number): string {
  let n = index + 1;
  let name = "";
  while (n > 0) {
    const rem = (n - 1) % 26;
    name = String.fromCharCode(65 + rem) + name;
    n = Math.floor((n - 1) / 26);
  }
  return name;
}

export function flattenSheet(content: unknown): string {
  if (!isObj(content) || !isObj(content.cells)) return "";
  const cells = content.cells;
  const rows = typeof content.rows === "number" && Number.isFinite(content.rows) ? content.rows : 50;
  const cols = typeof content.cols === "number" && Number.isFinite(content.cols) ? content.cols : 26;
  const lines: string[] = [];
  for (let r = 1; r <= rows; r++) {
    const row: string[] = [];
    for (let c = 0; c < cols; c++) {
      const cell = cells[columnName(c) + r];
      let text = "";
      if (isObj(cell)) {
        const formula = textOf(cell.formula);
        text = formula !== "" ? formula : textOf(cell.value);
      }
      row.push(text);
    }
    if (row.some((t) => t !== "")) lines.push(row.join("\t"));
  }
  return lines.join("\n");
}

export function flattenSlides(content: unknown): string {
  if (!isObj(content) || !Array.isArray(content.slides)) return "";
  return content.slides
    .map((slide: unknown, i: number) => {
      const s = isObj(slide) ? slide : {};
      const lines = [`--- Slide ${i + 1} ---`];
      if (nonEmptyText(s.heading)) lines.push("# " + s.heading);
      if (nonEmptyText(s.subheading)) lines.push("## " + s.subheading);
      for (const block of Array.isArray(s.blocks) ? s.blocks : []) {
        const b = isObj(block) ? block : {};
        lines.push(b.kind === "bullet" ? "- " + textOf(b.content) : textOf(b.content));
      }
      return lines.join("\n");
    })
    .join("\n\n");
}

export function flattenEmail(content: unknown): string {
  if (content === null || content === undefined) return "";
  const c = isObj(content) ? content : {};
  return "To: " + textOf(c.to) + "\nSubject: " + textOf(c.subject) + "\n\n" + textOf(c.body);
}

export function flatten(content: unknown, canvasType: string): string {
  switch (canvasType) {
    case "doc":
      return flattenDoc(content);
    case "sheet":
      return flattenSheet(content);
    case "slides":
      return flattenSlides(content);
    case "email":
      return flattenEmail(content);
    default:
      return JSON.stringify(content, null, 2) ?? "";
  }
}

export function renderPage(s: Snapshot): string {
  const saved = new Date(s.savedAt as number).toISOString();
  const type = typeOf(s);
  return "# " + titleOf(s) + "\n*" + type + " · saved " + saved + "*\n\n" + flatten(s.content, type);
}

// ---- search

/**
 * The first case-insensitive occurrence of the lower-case query, as [start, end)
 * positions in the original text (lower-casing may change a text's length).
 */
export function findIgnoringCase(text: string, query: string): [number, number] | undefined {
  let lowered = "";
  const startOf: number[] = [];
  const endOf: number[] = [];
  for (let i = 0; i < text.length; ) {
    const cp = text.codePointAt(i) as number;
    const ch = String.fromCodePoint(cp);
    const low = ch.toLowerCase();
    for (let k = 0; k < low.length; k++) {
      startOf.push(i);
      endOf.push(i + ch.length);
    }
    lowered += low;
    i += ch.length;
  }
  const at = lowered.indexOf(query);
  if (at < 0) return undefined;
  return [startOf[at] ?? text.length, query.length === 0 ? (startOf[at] ?? text.length) : endOf[at + query.length - 1]];
}

function snapBack(text: string, i: number): number {
  const c = text.charCodeAt(i);
  return i > 0 && c >= 0xdc00 && c <= 0xdfff ? i - 1 : i;
}

export function snippetAround(text: string, start: number, end: number): string {
  const from = snapBack(text, Math.max(0, start - SNIPPET_CONTEXT));
  const to = snapBack(text, Math.min(text.length, end + SNIPPET_CONTEXT));
  const core = text.slice(from, to).replace(/\s+/g, " ").trim();
  return (from > 0 ? "…" : "") + core + (to < text.length ? "…" : "");
}

export function clampLimit(raw: unknown): number {
  const n = raw === undefined || raw === null ? 20 : Number(raw);
  if (!Number.isFinite(n)) return 20;
  return Math.min(100, Math.max(1, Math.trunc(n)));
}

export function search(query: string, limit: number, dir: string = SNAPSHOTS_DIR) {
  const hits: { pageId: string; title: string; snippet: string }[] = [];
  for (const page of listPages(dir)) {
    if (hits.length >= limit) break;
    const snap = readSnapshot(page.pageId, dir);
    if (!snap) continue;
    const text = flatten(snap.content, typeOf(snap));
    const at = findIgnoringCase(text, query);
    if (!at) continue;
    hits.push({ pageId: page.pageId, title: page.title, snippet: snippetAround(text, at[0], at[1]) });
  }
  return hits;
}

// ---- the MCP server

const TOOLS = [
  {
    name: "list_canvases",
    description: "List every Halm page snapshot (title, canvasType, age). Use first to see what's available.",
    inputSchema: { type: "object", properties: {}, required: [] },
  },
  {
    name: "read_canvas",
    description:
      "Read one Halm page snapshot in full. Returns plain-text rendering tailored per canvas type " +
      "(doc → markdown, sheet → TSV, slides → per-slide markdown).",
    inputSchema: {
      type: "object",
      properties: { pageId: { type: "string", description: "The pageId from list_canvases" } },
      required: ["pageId"],
    },
  },
  {
    name: "search_canvases",
    description: "Substring search across every snapshot. Returns matching pages with a snippet around the first hit.",
    inputSchema: {
      type: "object",
      properties: {
        query: { type: "string", description: "Substring to find (case-insensitive)" },
        limit: { type: "integer", description: "Max matches to return (default 20)" },
      },
      required: ["query"],
    },
  },
];

function textResult(text: string, isError = false) {
  return isError ? { content: [{ type: "text", text }], isError: true } : { content: [{ type: "text", text }] };
}

export function callTool(name: string, args: Record<string, unknown> = {}, dir: string = SNAPSHOTS_DIR) {
  try {
    switch (name) {
      case "list_canvases": {
        const now = Date.now();
        const list = listPages(dir).map((p) => ({
          pageId: p.pageId,
          title: p.title,
          canvasType: p.canvasType,
          ageSeconds: ageSeconds(p.mtime, now),
        }));
        return textResult(JSON.stringify(list, null, 2));
      }
      case "read_canvas": {
        const id = textOf(args.pageId);
        if (!isSafePageId(id)) return textResult("invalid pageId: " + id, true);
        const snap = readSnapshot(id, dir);
        if (!snap) return textResult("no snapshot for " + id, true);
        return textResult(renderPage(snap));
      }
      case "search_canvases": {
        const query = textOf(args.query).toLowerCase();
        if (query === "") return textResult("(empty query)");
        return textResult(JSON.stringify(search(query, clampLimit(args.limit), dir), null, 2));
      }
      default:
        return textResult("unknown tool: " + name, true);
    }
  } catch (e) {
    return textResult(e instanceof Error ? e.message : String(e), true);
  }
}

export function createServer(dir: string = SNAPSHOTS_DIR): Server {
  const server = new Server({ name: "halm-canvas", version: "0.1.0" }, { capabilities: { resources: {}, tools: {} } });

  server.setRequestHandler(ListResourcesRequestSchema, async () => {
    const now = Date.now();
    return {
      resources: listPages(dir).map((p) => ({
        uri: URI_PREFIX + p.pageId,
        name: p.title + " (" + p.canvasType + ")",
        mimeType: MIME,
        description: p.canvasType + " canvas, snapshot " + ageSeconds(p.mtime, now) + "s old",
      })),
    };
  });

  server.setRequestHandler(ReadResourceRequestSchema, async (request) => {
    const uri = request.params.uri;
    if (!uri.startsWith(URI_PREFIX)) throw new Error("Not a halm-canvas:// URI: " + uri);
    const id = uri.slice(URI_PREFIX.length);
    const snap = readSnapshot(id, dir);
    if (!snap) throw new Error("No snapshot for page " + id);
    return { contents: [{ uri, mimeType: MIME, text: renderPage(snap) }] };
  });

  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: TOOLS }));

  server.setRequestHandler(CallToolRequestSchema, async (request) =>
    callTool(request.params.name, (request.params.arguments ?? {}) as Record<string, unknown>, dir),
  );

  return server;
}

function runningAsMain(): boolean {
  const meta = import.meta as ImportMeta & { main?: boolean };
  if (typeof meta.main === "boolean") return meta.main;
  const entry = process.argv[1];
  if (!entry) return false;
  try {
    return fs.realpathSync(path.resolve(entry)) === fs.realpathSync(fileURLToPath(import.meta.url));
  } catch {
    return false;
  }
}

async function main(): Promise<void> {
  try {
    // The snapshots hold the user's mail and documents: the folder is the owner's alone.
    fs.mkdirSync(SNAPSHOTS_DIR, { recursive: true, mode: 0o700 });
  } catch {
    // A folder that cannot be made reads as empty.
  }
  await createServer().connect(new StdioServerTransport());
  process.stderr.write(`[halm-mcp-canvas] listening on stdio, snapshots_dir=${SNAPSHOTS_DIR}\n`);
}

if (runningAsMain()) {
  main().catch((err) => {
    process.stderr.write(`[halm-mcp-canvas] fatal: ${err instanceof Error ? err.message : String(err)}\n`);
    process.exit(1);
  });
}
