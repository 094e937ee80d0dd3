#!/usr/bin/env bun
/**
 * halm-memory: an MCP server over the Halm desktop app's memory folder.
 *
 * The Halm desktop app keeps the user's long-term memory as small Markdown
 * files, one per topic, with MEMORY.md as the main file. This server lets
 * outside AI assistants and editors read and extend the same files.
 *
 * Folder served (the default Halm profile):
 *   Linux and others: $XDG_DATA_HOME/app.halm.editor/memory
 *                     (else ~/.local/share/app.halm.editor/memory)
 *   macOS:            ~/Library/Application Support/app.halm.editor/memory
 *   Windows:          %APPDATA%\app.halm.editor\memory
 *                     (else ~\AppData\Roaming\app.halm.editor\memory)
 *
 * Run it with bun (or with Node through tsx: `npx tsx index.ts`) and speak
 * MCP over stdio. A host configuration entry looks like:
 *
 *   "mcpServers": {
 *     "halm-memory": {
 *       "command": "bun",
 *       "args": ["/absolute/path/to/index.ts"]
 *     }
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
const MIME = "text/markdown";
const URI_PREFIX = "memory://";
const PREVIEW_CHARS = 200;

export interface MemoryEntry {
  name: string;
  size: number;
  mtime: number;
  preview: string;
}

function envVar(name: string): string | undefined {
  const v = process.env[name];
  return v === undefined || v === "" ? undefined : v;
}

/** The per-platform folder that holds the app's data folders. */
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

/** The memory folder of the default Halm profile. */
export function memoryDir(): string {
  return path.join(appDataBase(), APP_ID, "memory");
}

export function validateName(name: string): void {
  if (name.length === 0 || name.length > 128) {
    throw new Error("memory name must be 1–128 chars");
  }
  if (!name.endsWith(".md")) {
    throw new Error("memory name must end with .md");
  }
  const stem = name.slice(0, -3);
  if (stem.length === 0) {
    throw new Error("memory name has no stem");
  }
  if (!/^[A-Za-z0-9_-]+$/.test(stem)) {
    throw new Error("memory name may only contain letters, digits, dash, underscore");
  }
}

function filePathFor(name: string): string {
  validateName(name);
  return path.join(memoryDir(), name);
}

function previewOf(text: string): string {
  const rest = text.replace(/^[#\s]+/, "");
  return rest.length > PREVIEW_CHARS ? rest.slice(0, PREVIEW_CHARS) + "…" : rest;
}

export function listAll(): MemoryEntry[] {
  const dir = memoryDir();
  if (!fs.existsSync(dir)) return [];
  const out: MemoryEntry[] = [];
  for (const name of fs.readdirSync(dir)) {
    if (!name.endsWith(".md")) continue;
    try {
      validateName(name);
    } catch {
      continue;
    }
    try {
      const full = path.join(dir, name);
      const st = fs.statSync(full);
      const text = fs.readFileSync(full, "utf8");
      out.push({ name, size: st.size, mtime: Math.floor(st.mtimeMs), preview: previewOf(text) });
    } catch {
      // Unreadable entries are left out of the listing.
    }
  }
  out.sort((a, b) => {
    if (a.name === "MEMORY.md") return b.name === "MEMORY.md" ? 0 : -1;
    if (b.name === "MEMORY.md") return 1;
    return a.name.localeCompare(b.name);
  });
  return out;
}

export function readOne(name: string): string {
  const p = filePathFor(name);
  if (!fs.existsSync(p)) return "";
  return fs.readFileSync(p, "utf8");
}

export function appendLine(name: string, line: string): void {
  if (line.includes("\n") || line.includes("\r")) {
    throw new Error("memory line must not contain newlines");
  }
  const p = filePathFor(name);
  fs.appendFileSync(p, line + "\n", "utf8");
}

export function writeOne(name: string, content: string): void {
  const p = filePathFor(name);
  fs.writeFileSync(p, content, "utf8");
}

export function deleteOne(name: string): void {
  const p = filePathFor(name);
  if (fs.existsSync(p)) fs.unlinkSync(p);
}

const FILE_ARG = { type: "string", description: "Memory filename, must end in .md" };

const TOOLS = [
  {
    name: "remember",
    description:
      "Append one short fact to a Halm memory file (e.g. feedback.md, user.md, decisions.md). " +
      "Use sparingly — only for facts worth keeping across sessions. " +
      "Same memory directory the Halm desktop app reads on startup.",
    inputSchema: {
      type: "object",
      properties: {
        file: FILE_ARG,
        fact: { type: "string", description: "One-line fact to remember. No newlines." },
      },
      required: ["file", "fact"],
    },
  },
  {
    name: "recall",
    description: "Read the full contents of one Halm memory file.",
    inputSchema: { type: "object", properties: { file: FILE_ARG }, required: ["file"] },
  },
  {
    name: "list_memory",
    description: "List every Halm memory file with a one-line preview.",
    inputSchema: { type: "object", properties: {} },
  },
  {
    name: "write_memory",
    description:
      "Replace the entire contents of a Halm memory file. Destructive — prefer `remember` for " +
      "incremental adds. Use only when restructuring an existing file or first-creating a new one.",
    inputSchema: {
      type: "object",
      properties: {
        file: FILE_ARG,
        content: { type: "string", description: "The complete new contents of the file." },
      },
      required: ["file", "content"],
    },
  },
  {
    name: "delete_memory",
    description: "Delete a Halm memory file. Irreversible.",
    inputSchema: { type: "object", properties: { file: FILE_ARG }, required: ["file"] },
  },
];

function textResult(text: string, isError = false) {
  return isError ? { content: [{ type: "text", text }], isError: true } : { content: [{ type: "text", text }] };
}

function argText(args: Record<string, unknown> | undefined, key: string): string {
  const v = args?.[key];
  return v === undefined || v === null ? "" : String(v);
}

function callTool(name: string, args: Record<string, unknown> | undefined) {
  switch (name) {
    case "remember": {
      const file = argText(args, "file");
      const fact = argText(args, "fact");
      appendLine(file, fact);
      return textResult(`Saved to ${file}: "${fact.slice(0, 100)}"`);
    }
    case "recall": {
      const file = argText(args, "file");
      const content = readOne(file);
      return textResult(content === "" ? `(no memory file named ${file})` : content);
    }
    case "list_memory": {
      const list = listAll().map((e) => ({ name: e.name, preview: e.preview }));
      return textResult(JSON.stringify(list, null, 2));
    }
    case "write_memory": {
      const file = argText(args, "file");
      const content = argText(args, "content");
      writeOne(file, content);
      return textResult(`Wrote ${file} (${content.length} chars)`);
    }
    case "delete_memory": {
      const file = argText(args, "file");
      deleteOne(file);
      return textResult(`Deleted ${file}`);
    }
    default:
      return textResult(`unknown tool: ${name}`, true);
  }
}

export function createServer(): Server {
  const server = new Server(
    { name: "halm-memory", version: "0.1.0" },
    { capabilities: { resources: {}, tools: {} } },
  );

  server.setRequestHandler(ListResourcesRequestSchema, async () => ({
    resources: listAll().map((e) => ({
      uri: URI_PREFIX + e.name,
      name: e.name,
      mimeType: MIME,
      description: e.preview,
    })),
  }));

  server.setRequestHandler(ReadResourceRequestSchema, async (request) => {
    const uri = request.params.uri;
    if (!uri.startsWith(URI_PREFIX)) {
      throw new Error("Not a memory:// URI: " + uri);
    }
    const name = uri.slice(URI_PREFIX.length);
    return { contents: [{ uri, mimeType: MIME, text: readOne(name) }] };
  });

  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: TOOLS }));

  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const { name, arguments: args } = request.params;
    try {
      return callTool(name, args as Record<string, unknown> | undefined);
    } catch (err) {
      return textResult(err instanceof Error ? err.message : String(err), true);
    }
  });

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
  const dir = memoryDir();
  try {
    // Private like the app's own folders: memory files say things about the user.
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  } catch {
    // A folder that cannot be made shows up as errors of the tools.
  }
  await createServer().connect(new StdioServerTransport());
  process.stderr.write(`[halm-mcp-memory] listening on stdio, memory_dir=${dir}\n`);
}

if (runningAsMain()) {
  main().catch((err) => {
    process.stderr.write(`[halm-mcp-memory] fatal: ${err instanceof Error ? err.message : String(err)}\n`);
    process.exit(1);
  });
}
