// The agent's file tools over the granted folders. Answers are JSON; every
// bridge failure becomes {ok false, error}. The destructive ones ask on the
// consent card and are refused to background runs.

import type { DispatchRuntime, ToolEntry } from "../agent/tools";
import {
  expandRoot,
  extOf,
  FsBridgeError,
  grantedFolders,
  hashFiles,
  homeDir,
  isLabelColor,
  LABEL_COLORS,
  listAllFiles,
  listFolder,
  listSystemCaches,
  makeDir,
  moveFile,
  readFileContent,
  rootOf,
  scopeRoots,
  setFileLabel,
  statFile,
  toFileUri,
  trashFile,
  trashSystemCache,
  type FileEntry,
} from "../files";
import { normalizePath } from "../doc/agent/scope";
import { cleanupReport, scanForCleanup } from "./cleanup";
import { testSeams } from "../core/testSeams";
import { freeName } from "./freeName";

export interface FileToolsHost {
  /** Shows a query in the morphview overlay. */
  openMorph(query: { render: "table" | "markdown"; label: string; inlineRows?: Record<string, unknown>[]; columns?: Array<{ key: string; label: string }>; markdown?: string; tool?: string }): void;
  /** A vision-capable reply for an image, or null when no hub connector can see images. */
  describeImage?: (image: { b64: string; mime: string }, prompt: string) => Promise<string | null>;
}

export const DESTRUCTIVE_REFUSAL = "Refused: this is a destructive action and is not available to autonomous/background agents — it needs a person to confirm.";
const json = (v: unknown) => JSON.stringify(v);
const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const fail = (error: string) => json({ ok: false, error });

const rootsText = () => grantedFolders().join(", ") || "none";

/** An absolute path for "~/…", "$HOME/…" or an absolute path; null otherwise. */
export async function absolutePath(p: string): Promise<string | null> {
  const home = await homeDir();
  const x = p.startsWith("file://") ? p.slice(7) : expandRoot(p, home);
  return normalizePath(x);
}

const existsOnDisk = async (path: string, run?: string) => {
  try {
    await statFile(toFileUri(path), run);
    return true;
  } catch (e) {
    if (e instanceof FsBridgeError && e.code === "NotFound") return false;
    throw e;
  }
};

export type Resolved = { entry: FileEntry } | { error: string };

/** A `file` argument: a known file's URI, else a bare name matching one granted file, else the path itself. */
export async function resolveFile(arg: string, known: () => Promise<readonly FileEntry[]>): Promise<Resolved> {
  if (!arg) return { error: "name a file (a path, URI or file name)" };
  const files = await known();
  const byUri = files.find((f) => f.uri === arg || f.uri === toFileUri(arg));
  if (byUri) return { entry: byUri };
  if (!arg.includes("/") && !arg.includes("\\")) {
    const named = files.filter((f) => f.name === arg);
    if (named.length === 1) return { entry: named[0]! };
    if (named.length > 1) return { error: `"${arg}" matches ${named.length} files — use a full path. Candidates: ${named.map((f) => f.path).join(", ")}` };
  }
  const path = (await absolutePath(arg)) ?? arg;
  const byPath = files.find((f) => f.path === path);
  if (byPath) return { entry: byPath };
  const name = path.slice(path.lastIndexOf("/") + 1);
  const roots = scopeRoots(await homeDir());
  return { entry: { uri: toFileUri(path), name, path, ext: extOf(name), kind: "file", size: -1, mtime: 0, scopeRoot: rootOf(path, roots) ?? "" } };
}

const allFiles = (run?: string) => async () => (await listAllFiles(run)).files;

/** Wraps a destructive tool: refused to background runs, asked on the card otherwise (by the dispatcher). */
function consentCard(e: ToolEntry): ToolEntry {
  return {
    ...e,
    consent: { kind: "card" },
    dispatch: (input, runtime) => (runtime.context === "autonomous" ? fail(DESTRUCTIVE_REFUSAL) : e.dispatch(input, runtime)),
  };
}

const T = {
  list: "agent_tools_file_list_both",
  read: "agent_tools_file_read_both",
  mkdir: "agent_tools_file_create_folder_both",
  move: "agent_tools_file_move_both",
  rename: "agent_tools_file_rename_both",
  trash: "agent_tools_file_trash_both",
  scan: "agent_tools_file_scan_cleanup_both",
  caches: "agent_tools_file_system_cache_list_both",
  cacheTrash: "agent_tools_file_system_cache_trash_both",
  tag: "agent_tools_file_tag_both",
  describe: "agent_tools_file_describe_image_both",
} as const;

const HOME_REFUSAL = (roots: string) =>
  `Halm cannot list your home folder itself — a scope that broad would disable the file sandbox, and home is never a granted root. Name a folder inside one of the folders granted in Settings → Storage → Local (${roots}).`;
const NOT_GRANTED = (folder: string, roots: string) =>
  `"${folder}" is not in a granted folder — this tool lists only folders inside the folders granted in Settings → Storage → Local (${roots}). Give an absolute path (or ~/…) inside one of them.`;

async function listTool(input: Record<string, unknown>, rt: DispatchRuntime, host: FileToolsHost): Promise<string> {
  const folder = str(input.folder);
  const q = str(input.query).toLowerCase();
  const limit = typeof input.limit === "number" && input.limit > 0 ? Math.floor(input.limit) : 100;
  let entries: FileEntry[];
  if (folder) {
    const home = await homeDir();
    const abs = await absolutePath(folder);
    if (abs === normalizePath(home) || folder === "~" || folder === "~/" || folder === "$HOME") return fail(HOME_REFUSAL(rootsText()));
    if (!abs || !rootOf(abs, scopeRoots(home))) return fail(NOT_GRANTED(folder, rootsText()));
    try {
      entries = await listFolder(abs, { recursive: input.recursive === true, run: rt.runId });
    } catch (e) {
      if (e instanceof FsBridgeError && e.code === "OutOfScope") return fail(NOT_GRANTED(folder, rootsText()));
      return fail(`could not list "${folder}" — ${errText(e)}`);
    }
  } else {
    try {
      entries = (await listAllFiles(rt.runId)).files;
    } catch (e) {
      return `(${T.list}: could not read your files — ${errText(e)})`;
    }
  }
  const matching = q ? entries.filter((e) => e.name.toLowerCase().includes(q)) : entries;
  const files = matching.slice(0, limit).map((e) => ({ name: e.name, path: e.path, kind: e.kind, ext: e.ext }));
  if (input.render === true) {
    const where = folder || "your granted folders";
    host.openMorph({
      render: "table",
      tool: "files",
      label: q ? `Files matching "${str(input.query)}" in ${where}` : `Files in ${where}`,
      inlineRows: files,
      columns: [
        { key: "name", label: "Name" },
        { key: "kind", label: "Kind" },
        { key: "ext", label: "Type" },
        { key: "path", label: "Path" },
      ],
    });
  }
  return json({ count: files.length, total: matching.length, files });
}

async function readTool(input: Record<string, unknown>, rt: DispatchRuntime): Promise<string> {
  const r = await resolveFile(str(input.file), allFiles(rt.runId)).catch((e) => ({ error: errText(e) }));
  if ("error" in r) return fail(r.error);
  const max = typeof input.max_chars === "number" && input.max_chars > 0 ? Math.floor(input.max_chars) : 12_000;
  const int = (v: unknown) => (typeof v === "number" && Number.isInteger(v) && v >= 1 ? v : undefined);
  const c = await readFileContent(r.entry, { max_chars: max, sheet: int(input.sheet), from_row: int(input.from_row), run: rt.runId });
  if (!c.ok) return fail(c.error);
  if (c.kind === "image") return fail(`image file — use ${T.describe} to see its contents`);
  return json({
    ok: true,
    name: c.name,
    content: c.content,
    truncated: c.truncated,
    ...(c.truncated ? { note: `cut at ${max} chars — pass a larger max_chars, or page a spreadsheet with from_row / sheet` } : {}),
  });
}

async function mkdirTool(input: Record<string, unknown>, rt: DispatchRuntime): Promise<string> {
  const name = str(input.name).replace(/[/\\]/g, "-");
  if (!name || name === "." || name === "..") return fail("give the new folder a name");
  const roots = scopeRoots(await homeDir());
  const parent = str(input.parent) ? await absolutePath(str(input.parent)) : (roots[0] ?? null);
  if (!parent) return fail(roots.length ? `"${str(input.parent)}" is not an absolute path or ~/… path` : "no granted folder to create in — add a folder in the Files section first");
  try {
    const made = await makeDir(toFileUri(`${parent}/${name}`), rt.runId);
    return json({ ok: true, created: made || `${parent}/${name}` });
  } catch (e) {
    return fail(errText(e));
  }
}

async function relocate(fileArg: string, folder: string, name: string, rt: DispatchRuntime): Promise<{ from: string; to: string } | { error: string }> {
  const r = await resolveFile(fileArg, allFiles(rt.runId)).catch((e) => ({ error: errText(e) }));
  if ("error" in r) return r;
  const free = await freeName(folder, name, (p) => existsOnDisk(p, rt.runId));
  if (!free) return { error: `no free name for "${name}" in ${folder}` };
  const to = `${folder}/${free}`;
  await moveFile(r.entry.uri, toFileUri(to), rt.runId);
  return { from: r.entry.path, to };
}

async function moveTool(input: Record<string, unknown>, rt: DispatchRuntime): Promise<string> {
  try {
    const dest = await absolutePath(str(input.dest_folder));
    if (!dest) return fail("dest_folder must be an absolute path or ~/… inside a granted folder");
    const r0 = await resolveFile(str(input.file), allFiles(rt.runId));
    if ("error" in r0) return fail(r0.error);
    const r = await relocate(r0.entry.uri, dest, r0.entry.name, rt);
    return "error" in r ? fail(r.error) : json({ ok: true, moved: r.from, to: r.to });
  } catch (e) {
    return fail(errText(e));
  }
}

async function renameTool(input: Record<string, unknown>, rt: DispatchRuntime): Promise<string> {
  const name = str(input.new_name);
  if (!name || name.includes("/") || name.includes("\\") || name === "." || name === "..") return fail("new_name must be a plain file name");
  try {
    const r0 = await resolveFile(str(input.file), allFiles(rt.runId));
    if ("error" in r0) return fail(r0.error);
    const folder = r0.entry.path.slice(0, r0.entry.path.lastIndexOf("/"));
    const r = await relocate(r0.entry.uri, folder, name, rt);
    return "error" in r ? fail(r.error) : json({ ok: true, renamed: r.from, to: r.to });
  } catch (e) {
    return fail(errText(e));
  }
}

const listArg = (input: Record<string, unknown>, one: string, many: string): string[] => {
  const list = Array.isArray(input[many]) ? (input[many] as unknown[]).map(str).filter(Boolean) : [];
  const single = str(input[one]);
  return single ? [single, ...list] : list;
};

async function trashTool(input: Record<string, unknown>, rt: DispatchRuntime): Promise<string> {
  const targets = listArg(input, "file", "files");
  if (!targets.length) return fail("name a file (or files) to trash");
  const trashed: string[] = [];
  const failed: Array<{ file: string; error: string }> = [];
  let known: FileEntry[] | null = null;
  const knownFiles = async () => (known ??= await allFiles(rt.runId)());
  for (const f of targets) {
    try {
      const r = await resolveFile(f, knownFiles);
      if ("error" in r) failed.push({ file: f, error: r.error });
      else {
        await trashFile(r.entry.uri, rt.runId);
        trashed.push(r.entry.path);
      }
    } catch (e) {
      failed.push({ file: f, error: errText(e) });
    }
  }
  return json({ ok: failed.length === 0, trashed, failed, note: "moved to OS Trash (recoverable)" });
}

async function scanTool(input: Record<string, unknown>, rt: DispatchRuntime, host: FileToolsHost): Promise<string> {
  const largeMb = typeof input.large_mb === "number" && input.large_mb > 0 ? input.large_mb : 100;
  const oldDays = typeof input.old_days === "number" && input.old_days >= 0 ? input.old_days : 180;
  try {
    const { files } = await listAllFiles(rt.runId);
    const plan = await scanForCleanup(files, { largeBytes: largeMb * 1024 * 1024, oldDays, hash: async (batch) => (await hashFiles(batch.map((f) => f.uri), rt.runId)).map((h) => h.sha256 ?? null) });
    host.openMorph({ render: "markdown", label: "Cleanup plan", markdown: cleanupReport(plan) });
    const byKind = Object.fromEntries(Object.entries(plan.byKind).map(([k, v]) => [k, v]));
    return json({
      ok: true,
      scanned: plan.scanned,
      total_reclaimable: plan.totalReclaimable,
      by_kind: byKind,
      candidates: plan.candidates.slice(0, 80).map((c) => ({ kind: c.kind, path: c.path, reclaim: c.reclaim, reason: c.reason })),
      truncated: plan.candidates.length > 80,
      note: "Candidates only — nothing was deleted. Ask the user which to trash, then use agent_tools_file_trash_both.",
    });
  } catch (e) {
    return fail(errText(e));
  }
}

async function cacheListTool(): Promise<string> {
  try {
    const caches = [...(await listSystemCaches())].sort((a, b) => b.size - a.size);
    return json({ ok: true, total: caches.reduce((s, c) => s + c.size, 0), caches: caches.slice(0, 40) });
  } catch (e) {
    return fail(errText(e));
  }
}

async function cacheTrashTool(input: Record<string, unknown>): Promise<string> {
  const paths = listArg(input, "path", "paths");
  if (!paths.length) return fail("name a cache folder (path or paths) from agent_tools_file_system_cache_list_both");
  let trashed = 0;
  const failed: Array<{ path: string; error: string }> = [];
  for (const p of paths) {
    try {
      await trashSystemCache(p);
      trashed++;
    } catch (e) {
      failed.push({ path: p, error: errText(e) });
    }
  }
  return json({ ok: failed.length === 0, trashed, failed });
}

async function tagTool(input: Record<string, unknown>, rt: DispatchRuntime): Promise<string> {
  const targets = listArg(input, "file", "files");
  const color = str(input.color).toLowerCase();
  const space = str(input.space);
  if (!color && !space) return fail("specify a color and/or space");
  if (color && color !== "none" && !isLabelColor(color)) return fail(`unknown color "${color}"; valid: ${LABEL_COLORS.join(", ")}, none`);
  if (!targets.length) return fail("name a file (or files) to tag");
  const tagged: string[] = [];
  const failed: Array<{ file: string; error: string }> = [];
  let known: FileEntry[] | null = null;
  for (const f of targets) {
    try {
      const r = await resolveFile(f, async () => (known ??= await allFiles(rt.runId)()));
      if ("error" in r) {
        failed.push({ file: f, error: r.error });
        continue;
      }
      setFileLabel(r.entry.path, {
        ...(color ? { color: color === "none" ? null : (color as (typeof LABEL_COLORS)[number]) } : {}),
        ...(space ? { space: space.toLowerCase() === "none" ? null : space } : {}),
      });
      tagged.push(r.entry.path);
    } catch (e) {
      failed.push({ file: f, error: errText(e) });
    }
  }
  return json({ ok: tagged.length > 0, tagged, color: color || null, space: space || null, ...(failed.length ? { failed } : {}) });
}

export const DESCRIBE_PROMPT = "Describe this image concisely in a few words, suitable for use as a filename (no extension, no path).";
const MAX_IMAGE_BYTES = 20 * 1024 * 1024;

/** True when the bytes begin as an image of that kind does. */
export function looksLikeImage(bytes: Uint8Array, ext: string): boolean {
  const starts = (...b: number[]) => b.every((x, i) => bytes[i] === x);
  const ascii = (s: string, at = 0) => [...s].every((ch, i) => bytes[at + i] === ch.charCodeAt(0));
  switch (ext) {
    case "png":
      return starts(0x89, 0x50, 0x4e, 0x47);
    case "jpg":
    case "jpeg":
      return starts(0xff, 0xd8, 0xff);
    case "gif":
      return ascii("GIF8");
    case "webp":
      return ascii("RIFF") && ascii("WEBP", 8);
    case "bmp":
      return ascii("BM");
    case "tiff":
      return starts(0x49, 0x49, 0x2a, 0x00) || starts(0x4d, 0x4d, 0x00, 0x2a);
    case "heic":
      return ascii("ftyp", 4);
    default:
      return false;
  }
}

async function describeTool(input: Record<string, unknown>, rt: DispatchRuntime, host: FileToolsHost): Promise<string> {
  if (!host.describeImage) return fail("image vision needs the Zanu provider (Settings → AI Models)");
  try {
    const r = await resolveFile(str(input.file), allFiles(rt.runId));
    if ("error" in r) return fail(r.error);
    if (!rootOf(r.entry.path, scopeRoots(await homeDir()))) return fail(`"${r.entry.path}" is not in a granted folder`);
    const st = await statFile(r.entry.uri, rt.runId);
    if (st.size > MAX_IMAGE_BYTES) return fail(`image is larger than 20 MiB (${st.size} bytes)`);
    const c = await readFileContent(r.entry, { run: rt.runId });
    if (!c.ok) return fail(c.error);
    if (c.kind !== "image") return fail(`"${r.entry.name}" is not an image file`);
    const b64 = c.dataUrl.slice(c.dataUrl.indexOf(",") + 1);
    const head = Uint8Array.from(atob(b64.slice(0, 24)), (ch) => ch.charCodeAt(0));
    if (!looksLikeImage(head, r.entry.ext)) return fail(`"${r.entry.name}" does not hold ${r.entry.ext.toUpperCase()} image data`);
    const text = await host.describeImage({ b64, mime: c.mime }, str(input.prompt) || DESCRIBE_PROMPT);
    if (text === null) return fail("image vision needs the Zanu provider (Settings → AI Models)");
    return json({ ok: true, name: r.entry.name, description: text });
  } catch (e) {
    return fail(errText(e));
  }
}

const obj = (properties: Record<string, { type: string; description?: string; items?: unknown; enum?: readonly unknown[] }>, required?: string[]) => ({
  type: "object" as const,
  properties,
  ...(required ? { required } : {}),
});
const fileArg = { type: "string", description: "A path (absolute or ~/…), a file:// URI, or a file name that matches exactly one granted file." };
const filesArg = { type: "array", items: { type: "string" }, description: "Several files, each as `file`." };

export function fileToolTable(host: FileToolsHost): ToolEntry[] {
  return [
    {
      def: {
        name: T.list,
        description: "Lists the user's files in the folders granted in Settings → Storage → Local: one folder, or (without folder) every file newest first. Answers JSON.",
        inputSchema: obj({
          folder: { type: "string", description: "Absolute or ~/… path inside a granted folder." },
          recursive: { type: "boolean" },
          query: { type: "string", description: "Case-insensitive name filter." },
          limit: { type: "number" },
          render: { type: "boolean", description: "Also show the rows to the user in the files panel." },
        }),
      },
      dispatch: (i, rt) => listTool(i, rt, host),
    },
    {
      def: {
        name: T.read,
        description: "Reads a file's text (text files, PDF, DOCX, spreadsheets a window at a time). Answers JSON.",
        inputSchema: obj({ file: fileArg, max_chars: { type: "number" }, sheet: { type: "number", description: "1-based sheet." }, from_row: { type: "number", description: "1-based first row." } }, ["file"]),
      },
      dispatch: readTool,
    },
    {
      def: {
        name: T.mkdir,
        description: "Creates a folder under `parent` (default: the first granted folder). Answers JSON.",
        inputSchema: obj({ name: { type: "string" }, parent: { type: "string" } }, ["name"]),
      },
      dispatch: mkdirTool,
    },
    consentCard({
      def: {
        name: T.move,
        description: "Moves a file into a folder, keeping its name (a taken name gets \" (2)\" …). Needs the user's confirmation.",
        inputSchema: obj({ file: fileArg, dest_folder: { type: "string" } }, ["file", "dest_folder"]),
      },
      dispatch: moveTool,
    }),
    consentCard({
      def: {
        name: T.rename,
        description: "Renames a file in its folder (a taken name gets \" (2)\" …). Needs the user's confirmation.",
        inputSchema: obj({ file: fileArg, new_name: { type: "string" } }, ["file", "new_name"]),
      },
      dispatch: renameTool,
    }),
    consentCard({
      def: {
        name: T.trash,
        description: "Moves files to the system Trash (recoverable). Needs the user's confirmation.",
        inputSchema: obj({ file: fileArg, files: filesArg }),
      },
      dispatch: trashTool,
    }),
    {
      def: {
        name: T.scan,
        description: "Scans the granted folders for junk, duplicates and large old files and shows a cleanup plan; deletes nothing. Answers JSON.",
        inputSchema: obj({ large_mb: { type: "number" }, old_days: { type: "number" } }),
      },
      dispatch: (i, rt) => scanTool(i, rt, host),
    },
    {
      def: { name: T.caches, description: "Lists the system cache folders Halm knows, biggest first. Answers JSON.", inputSchema: obj({}) },
      dispatch: cacheListTool,
    },
    consentCard({
      def: {
        name: T.cacheTrash,
        description: "Moves system cache folders to the Trash (only folders the cache list names). Needs the user's confirmation.",
        inputSchema: obj({ path: { type: "string" }, paths: { type: "array", items: { type: "string" } } }),
      },
      dispatch: cacheTrashTool,
    }),
    {
      def: {
        name: T.tag,
        description: `Tags files with a colour (${LABEL_COLORS.join(", ")} or none) and/or a space (work, personal, a new one, or none). Answers JSON.`,
        inputSchema: obj({ file: fileArg, files: filesArg, color: { type: "string" }, space: { type: "string" } }),
      },
      dispatch: tagTool,
    },
    {
      def: {
        name: T.describe,
        description: "Looks at an image file in a granted folder and describes it (default: a few words fit for a file name). Answers JSON.",
        inputSchema: obj({ file: fileArg, prompt: { type: "string" } }, ["file"]),
      },
      dispatch: (i, rt) => describeTool(i, rt, host),
    },
  ];
}

// What tests take from here; they import it from ./fileTools.test-support.
declare global {
  interface HalmTestSeams {
    "tools/fileTools": { FILE_TOOLS: typeof T };
  }
}
testSeams("tools/fileTools", { FILE_TOOLS: T });
