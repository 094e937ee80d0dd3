// The file browser's model without views: smart groups, the visible list and
// its sort, selection, the texts of cards and previews, and the prompts the
// assistant tools send. Everything here is plain data in, plain data out, so
// the canvas stays a thin view over it.

import { LABEL_COLORS, type FileEntry, type FileLabel, type LabelColor } from "../files";

export const STACKS_CONTENT_TYPE = "stacks-state-json";

// ---- smart groups

export type GroupId =
  | "documents" | "spreadsheets" | "slides" | "images" | "screenshots" | "pdfs" | "code" | "notes" | "archives" | "video" | "audio" | "other" | "recent";

interface GroupDef {
  id: GroupId;
  label: string;
  exts: readonly string[];
  color: string;
}

const exts = (s: string) => s.split(" ");
/** In the order that decides which group an extension belongs to. */
export const GROUPS: readonly GroupDef[] = [
  { id: "documents", label: "Documents", exts: exts("doc docx odt rtf pages"), color: "#3b82f6" },
  { id: "spreadsheets", label: "Spreadsheets", exts: exts("xls xlsx csv tsv ods numbers"), color: "#10b981" },
  { id: "slides", label: "Slides", exts: exts("ppt pptx key odp"), color: "#f97316" },
  { id: "images", label: "Images", exts: exts("png jpg jpeg gif webp svg heic bmp tiff"), color: "#a855f7" },
  { id: "screenshots", label: "Screenshots", exts: [], color: "#a855f7" },
  { id: "pdfs", label: "PDFs", exts: ["pdf"], color: "#ef4444" },
  {
    id: "code",
    label: "Code",
    exts: exts("ts tsx js jsx mjs cjs py rb go rs java kt swift c cc cpp h hpp cs php sh bash zsh fish lua pl json yaml yml toml xml html css scss sass sql graphql proto"),
    color: "#64748b",
  },
  { id: "notes", label: "Notes", exts: exts("md mdx txt org"), color: "#eab308" },
  { id: "archives", label: "Archives", exts: exts("zip tar gz bz2 xz 7z rar dmg iso"), color: "#78716c" },
  { id: "video", label: "Video", exts: exts("mp4 mov webm mkv avi m4v"), color: "#ec4899" },
  { id: "audio", label: "Audio", exts: exts("mp3 wav aac flac m4a ogg aiff"), color: "#06b6d4" },
  { id: "other", label: "Other", exts: [], color: "#94a3b8" },
  { id: "recent", label: "Recent", exts: [], color: "#6366f1" },
];
/** The order the group list shows. */
export const LIST_ORDER: readonly GroupId[] = ["recent", "documents", "notes", "spreadsheets", "slides", "pdfs", "images", "screenshots", "code", "video", "audio", "archives", "other"];
export const FOLDER_COLOR = "#64748b";
export const RECENT_MS = 7 * 24 * 3600 * 1000;

const byId = new Map(GROUPS.map((g) => [g.id, g]));
export const groupLabel = (id: string) => (id === "all" ? "All files" : byId.get(id as GroupId)?.label ?? id);
export const isGroupId = (id: string): id is GroupId => byId.has(id as GroupId);

const IMAGE_EXTS = new Set(byId.get("images")!.exts);
const SCREENSHOT = /^(screen shot|screenshot|cleanshot|capture)[ _-]/i;

/** The group a file belongs to by its kind; folders belong to none. */
export function groupOf(e: Pick<FileEntry, "kind" | "name" | "ext">): GroupId | null {
  if (e.kind === "dir") return null;
  const ext = e.ext.toLowerCase();
  if (IMAGE_EXTS.has(ext) && SCREENSHOT.test(e.name)) return "screenshots";
  for (const g of GROUPS) if (g.exts.includes(ext)) return g.id;
  return "other";
}

export const isRecent = (e: Pick<FileEntry, "kind" | "mtime">, now: number) => e.kind === "file" && now - e.mtime <= RECENT_MS;

export const inGroup = (e: FileEntry, group: string, now: number) => (group === "recent" ? isRecent(e, now) : groupOf(e) === group);

export const colorOf = (e: Pick<FileEntry, "kind" | "name" | "ext">) => {
  const g = groupOf(e);
  return g ? byId.get(g)!.color : FOLDER_COLOR;
};

export interface GroupRow {
  id: string;
  label: string;
  count: number;
}

/** "All files" (files only) first, then the groups that hold something, in the list's order. */
export function groupRows(entries: readonly FileEntry[], now: number): GroupRow[] {
  const counts = new Map<string, number>();
  let files = 0;
  for (const e of entries) {
    if (e.kind !== "file") continue;
    files++;
    const g = groupOf(e)!;
    counts.set(g, (counts.get(g) ?? 0) + 1);
    if (isRecent(e, now)) counts.set("recent", (counts.get("recent") ?? 0) + 1);
  }
  const rows: GroupRow[] = [{ id: "all", label: "All files", count: files }];
  for (const id of LIST_ORDER) if (counts.get(id)) rows.push({ id, label: groupLabel(id), count: counts.get(id)! });
  return rows;
}

// ---- the visible list

export type SortKey = "date" | "name" | "size";
export type SortDir = "asc" | "desc";

export interface ViewState {
  group: string;
  folder: string | null;
  color: LabelColor | null;
  space: string | null;
  search: string;
  sortBy: SortKey;
  sortDir: SortDir;
}

export const initialView = (group = "recent"): ViewState => ({ group, folder: null, color: null, space: null, search: "", sortBy: "date", sortDir: "desc" });

const collator = new Intl.Collator("en", { numeric: true, sensitivity: "base" });
const parentOf = (path: string) => path.slice(0, Math.max(0, path.lastIndexOf("/")));

export function compareEntries(a: FileEntry, b: FileEntry, by: SortKey, dir: SortDir): number {
  if (a.kind !== b.kind) return a.kind === "dir" ? -1 : 1;
  const c = by === "name" ? collator.compare(a.name, b.name) : by === "size" ? a.size - b.size : a.mtime - b.mtime;
  return dir === "desc" ? -c : c;
}

/** What the card grid shows for the view, filtered and sorted. */
export function visibleList(entries: readonly FileEntry[], v: ViewState, labels: Readonly<Record<string, FileLabel>>, now: number): FileEntry[] {
  let out: FileEntry[];
  if (v.folder !== null) {
    const f = v.folder.replace(/\/+$/, "");
    out = entries.filter((e) => parentOf(e.path) === f);
  } else if (v.group === "all") {
    const dirs = new Set(entries.filter((e) => e.kind === "dir").map((e) => e.path));
    out = entries.filter((e) => e.kind === "file" || !dirs.has(parentOf(e.path)));
  } else out = entries.filter((e) => inGroup(e, v.group, now));
  if (v.color) out = out.filter((e) => labels[e.path]?.color === v.color);
  if (v.space) out = out.filter((e) => labels[e.path]?.space === v.space);
  const q = v.search.trim().toLowerCase();
  if (q) out = out.filter((e) => e.name.toLowerCase().includes(q));
  return out.sort((a, b) => compareEntries(a, b, v.sortBy, v.sortDir));
}

// ---- selection

export interface Selection {
  selected: ReadonlySet<string>;
  focused: string | null;
}

export type ClickResult = Selection & { open: "preview" | "folder" | null };

/** A click on a card: plain selects it alone and opens it; with a modifier it toggles. */
export function clickEntry(s: Selection, e: FileEntry, o: { toggle?: boolean; double?: boolean } = {}): ClickResult {
  if (o.double) {
    if (e.kind === "dir") return { selected: new Set(), focused: e.uri, open: "folder" };
    return { selected: s.selected, focused: e.uri, open: "preview" };
  }
  if (o.toggle) {
    const next = new Set(s.selected);
    if (next.has(e.uri)) next.delete(e.uri);
    else next.add(e.uri);
    return { selected: next, focused: e.uri, open: null };
  }
  return { selected: new Set([e.uri]), focused: e.uri, open: "preview" };
}

export const selectionStrip = (n: number) => (n > 1 ? { count: `${n} files selected`, hint: "· AI Tools run on all selected files", clear: "Clear" } : null);

/** The files the tools act on, in the order they were selected; else the focused file. */
export function targetsOf(entries: readonly FileEntry[], s: Selection): FileEntry[] {
  const byUri = new Map(entries.map((e) => [e.uri, e]));
  const sel = [...s.selected].map((u) => byUri.get(u)).filter((e): e is FileEntry => e?.kind === "file");
  if (sel.length) return sel;
  const f = entries.find((e) => e.uri === s.focused && e.kind === "file");
  return f ? [f] : [];
}

// ---- cards

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const DAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const dayStart = (t: number) => {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
};

/** Today the time, "Yesterday", the weekday within a week, month and day within a year, else the full date. */
export function formatDate(mtime: number, now: number): string {
  const d = new Date(mtime);
  const days = Math.round((dayStart(now) - dayStart(mtime)) / 86_400_000);
  if (days <= 0) {
    const h = d.getHours();
    return `${h % 12 || 12}:${String(d.getMinutes()).padStart(2, "0")} ${h < 12 ? "AM" : "PM"}`;
  }
  if (days === 1) return "Yesterday";
  if (days < 7) return DAYS[d.getDay()]!;
  if (now - mtime < 365 * 86_400_000) return `${MONTHS[d.getMonth()]} ${d.getDate()}`;
  return `${MONTHS[d.getMonth()]} ${d.getDate()}, ${d.getFullYear()}`;
}

/** B, KB, MB, GB by 1,024, one decimal below 10; nothing for an empty file. */
export function formatSize(bytes: number): string {
  if (bytes <= 0) return "";
  const units = ["B", "KB", "MB", "GB"];
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  if (u === 0) return `${bytes} B`;
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`;
}

export const CARD_TIP = "Click to select · Ctrl-click to multi-select · Double-click to preview · Right-click to color-tag";
export const cardTooltip = (path: string) => `${path}\n${CARD_TIP}`;
export const rootChip = (root: string) => root.replace(/\/+$/, "").split("/").pop() ?? root;

export const COLOR_HEX: Readonly<Record<LabelColor, string>> = {
  red: "#e5484d",
  orange: "#f5a623",
  yellow: "#f7d046",
  green: "#46a758",
  blue: "#3e7bfa",
  purple: "#8e4ec6",
  gray: "#8b8d98",
};
export { LABEL_COLORS };

// ---- preview

const MIB = 1024 * 1024;
const UNBOUNDED = new Set(["pdf", ...IMAGE_EXTS, ...byId.get("video")!.exts, ...byId.get("audio")!.exts]);
const BIG_DOCS = new Set(["docx", "doc", "odt", "rtf"]);
// Macro workbooks and OpenDocument decks are zip packages like their neighbours here.
const OFFICE = new Set(["xlsx", "xlsm", "xls", "pptx", "ppt", "key", "odp"]);
const BASE64 = new Set(["docx", "xlsx", "xlsm", "xls", "pptx", "ppt", "key", "odp", "zip", "tar", "gz"]);
export const TEXT_LIMIT = 8 * MIB;

/** The size above which a file is not read for a preview; null for the kinds shown by URL. */
export function previewLimit(ext: string): number | null {
  if (UNBOUNDED.has(ext)) return null;
  if (BIG_DOCS.has(ext)) return 25 * MIB;
  if (OFFICE.has(ext)) return 4 * MIB;
  return TEXT_LIMIT;
}

export const isOversized = (e: Pick<FileEntry, "ext" | "size">) => {
  const l = previewLimit(e.ext);
  return l !== null && e.size > l;
};

export const oversizedText = (size: number) =>
  `This file is ${(size / MIB).toFixed(1)} MB — too large to preview inline without freezing the app. Open it in its app, or use Reveal to open it in the file manager.`;

/** How a preview reads the file: by the shell's asset URL, as Base64, or as UTF-8 text. */
export function readModeOf(ext: string): "url" | "base64" | "utf8" {
  if (UNBOUNDED.has(ext)) return "url";
  if (BASE64.has(ext)) return "base64";
  return "utf8";
}

export type BuiltIn = "image" | "pdf" | "code" | "media" | null;
const CODE_EXTS = new Set([...byId.get("code")!.exts, ...byId.get("notes")!.exts, "csv", "tsv", "log", "ini", "env"]);
export function builtInPreview(ext: string): BuiltIn {
  if (IMAGE_EXTS.has(ext)) return "image";
  if (ext === "pdf") return "pdf";
  if (byId.get("video")!.exts.includes(ext) || byId.get("audio")!.exts.includes(ext)) return "media";
  if (CODE_EXTS.has(ext)) return "code";
  return null;
}

const LANGUAGES: Readonly<Record<string, string>> = {
  ts: "typescript", tsx: "typescript", js: "javascript", jsx: "javascript", mjs: "javascript", cjs: "javascript",
  py: "python", rb: "ruby", rs: "rust", kt: "kotlin", cc: "cpp", cpp: "cpp", hpp: "cpp", cs: "csharp",
  sh: "bash", zsh: "bash", fish: "bash", yml: "yaml", pl: "perl",
};
export const languageOf = (ext: string) => LANGUAGES[ext] ?? ext;
export const CODE_LINES = 1000;
export const COLOUR_LIMIT = 200 * 1024;

export function codeHeader(total: number, ext: string): string {
  const shown = Math.min(total, CODE_LINES);
  return `${shown} line${shown === 1 ? "" : "s"}${total > CODE_LINES ? ` of ${total} (truncated)` : ""} · ${languageOf(ext)}`;
}

export const ZOOM_MIN = 0.25;
export const ZOOM_MAX = 8;
export const clampZoom = (z: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));

// ---- typed names

/** Why a typed folder or file name cannot be used, or null. Folders turn "/" into "-" first. */
export function nameRefusal(name: string): string | null {
  if (name === "." || name === "..") return `"${name}" is not a name`;
  if (name.includes("\0")) return "a name cannot hold a NUL character";
  if (name.includes("/")) return "a name cannot hold \"/\"";
  if (new TextEncoder().encode(name).length > 255) return "a name can be at most 255 bytes";
  return null;
}
export const folderName = (typed: string) => typed.trim().replace(/\//g, "-");

// ---- assistant tools

export interface ToolDef {
  id: string;
  label: string;
}
export const AI_TOOLS: readonly ToolDef[] = [
  { id: "summarise", label: "Summarise" },
  { id: "compare", label: "Compare two" },
  { id: "extract", label: "Extract action items" },
  { id: "find-related", label: "Find related" },
  { id: "translate", label: "Translate to English" },
  { id: "tldr", label: "TL;DR" },
  { id: "move", label: "Move to…" },
  { id: "tag", label: "Tag with…" },
];

export function toolEnabled(id: string, n: number): boolean {
  if (n === 0) return false;
  return id === "compare" ? n === 2 : true;
}

const q = (s: string) => `"${s}"`;
const list = (names: readonly string[]) => `\n${names.map((n) => `- ${n}`).join("\n")}`;

/** The prompt of one of the six prompt tools (find-related has its own). */
export function toolPrompt(id: string, names: readonly string[]): string {
  const [one] = names;
  const n = names.length;
  if (n === 1) {
    switch (id) {
      case "summarise": return `Summarise the contents of ${q(one!)} in 3-5 bullets. Use the file content available in your context.`;
      case "compare": return `Need a second file to compare against ${q(one!)}. Select two files and run Compare again.`;
      case "extract": return `Extract any action items, todos, deadlines, or asks from ${q(one!)} as a checklist. If there are none, say so plainly.`;
      case "translate": return `Translate the contents of ${q(one!)} to natural English. If it's already English, say ${q("Already in English.")}`;
      case "tldr": return `One-sentence TL;DR of ${q(one!)}. Max 25 words.`;
    }
  } else {
    switch (id) {
      case "summarise": return `Summarise these ${n} files together in 3-5 bullets, noting overlapping themes:${list(names)}`;
      case "compare": return `Compare ${q(names[0]!)} and ${q(names[1]!)}. Surface the most important differences (additions, removals, changed sections) and what they likely mean. Keep it concise.`;
      case "extract": return `Across these ${n} files, extract every action item, todo, or deadline as a single checklist:${list(names)}`;
      case "translate": return `Translate the contents of these ${n} files to English, one section per file:${list(names)}`;
      case "tldr": return `One-sentence TL;DR for each of these ${n} files:${list(names)}`;
    }
  }
  throw new Error(`no prompt for ${id}`);
}

export const TOOL_READ_LIMIT = 6;
export const ASK_READ_LIMIT = 8;
export const VISION_IMAGE_LIMIT = 4;
export const VISION_TOKENS = 800;
export const VISION_TEXT_CUT = 2000;
export const NEEDS_VISION = "Image analysis needs the Zanu provider — switch in Settings → AI Models.";
export const visionFailed = (reason: string) => `Vision failed: ${reason}`;

export interface TextPart {
  name: string;
  text: string;
}

const framed = (parts: readonly TextPart[]) => parts.map((p) => `\n\n===== ${p.name} =====\n${p.text}`).join("");

/** The prompt with each readable file's text after it, and the line naming the images left out. */
export function runPrompt(prompt: string, texts: readonly TextPart[], skippedImages: readonly string[]): string {
  let out = prompt + framed(texts);
  if (skippedImages.length)
    out += `\n\n(${skippedImages.length} image file(s) skipped — run them alone for visual analysis: ${skippedImages.join(", ")}.)`;
  return out;
}

export const nothingReadable = (label: string, reasons: ReadonlyArray<{ name: string; reason: string }>) =>
  `Nothing readable to run ${q(label)} on. ${reasons.map((r) => `${r.name} — ${r.reason}`).join("; ")}`;

export const selectionLabel = (names: readonly string[]) => (names.length === 1 ? names[0]! : `${names.length} files`);

export const askTitle = (names: readonly string[]) => (names.length === 1 ? `Ask about ${q(names[0]!)}` : `Ask about ${names.length} files`);
export const ASK_PLACEHOLDER = "e.g. what do these have in common?";
export const NONE_READABLE = "None of the selected files are readable as text. Try image analysis instead.";
export const askPrompt = (question: string, texts: readonly TextPart[]) =>
  `${question}\n\nAnswer using the content of these ${texts.length} file(s):${framed(texts)}`;

export const TOO_LARGE_TEXT = "too large to read as text";

// ---- find related

export const RELATED_SUBJECTS = 4;
export const RELATED_LIST = 150;
export const EXCERPT_CHARS = 1200;
export const NO_CANDIDATES = "No other files in scope to relate against.";

/** Other files scored 3 for a subject's folder and 2 for a subject's extension; best first, listing order kept. */
export function relatedCandidates(subjects: readonly FileEntry[], all: readonly FileEntry[]): FileEntry[] {
  const subs = subjects.slice(0, RELATED_SUBJECTS);
  const folders = new Set(subs.map((s) => parentOf(s.path)));
  const extsOf = new Set(subs.map((s) => s.ext).filter(Boolean));
  const paths = new Set(subs.map((s) => s.path));
  return all
    .filter((e) => e.kind === "file" && !paths.has(e.path))
    .map((e, i) => ({ e, i, score: (folders.has(parentOf(e.path)) ? 3 : 0) + (extsOf.has(e.ext) ? 2 : 0) }))
    .sort((a, b) => b.score - a.score || a.i - b.i)
    .map((x) => x.e);
}

export function relatedPrompt(subjects: readonly string[], candidates: readonly FileEntry[], excerpts: readonly TextPart[]): string {
  const shown = candidates.slice(0, RELATED_LIST);
  let out =
    `From the file list below, identify the files most likely RELATED to ${subjects.map(q).join(", ")} (same topic, project, sender, or referenced together). ` +
    "Rank the top matches and give a one-line reason for each. Only choose from this list — do not invent files. If nothing is clearly related, say so." +
    `\n\nCandidate files:\n${shown.map((c) => `- ${c.name} (${c.path})`).join("\n")}`;
  if (candidates.length > shown.length) out += `\n(…and ${candidates.length - shown.length} more not shown)`;
  for (const x of excerpts) out += `\n\n===== ${x.name} (excerpt) =====\n${x.text.slice(0, EXCERPT_CHARS)}`;
  return out;
}

// ---- file actions

export const CLEANUP_PROMPT =
  "Help me reclaim disk space. (1) Use the cleanup scan tool to find reclaimable files in my folders (duplicates, junk/temp files, large files I haven't touched in a long time). (2) ALSO list my system/app caches with their sizes. Show me a clear summary grouped by category with how much space each would free. Clearly separate my own files from system caches, and warn me that system caches belong to other apps and will be rebuilt. Then WAIT for my explicit confirmation before moving anything to the Trash.";

export const movedText = (ok: number, n: number, oneName?: string) =>
  oneName !== undefined && n === 1 ? (ok === 1 ? `Moved ${q(oneName)}` : null) : ok === n ? `Moved ${n} file(s)` : `Moved ${ok}/${n} — some failed`;

// ---- file agents

export function agentRunText(agent: string, files: readonly FileEntry[]): string {
  if (files.length === 1) {
    const f = files[0]!;
    return `Run agent ${q(agent)} on file: ${f.name}\nPath: ${f.path}\nType: ${f.ext || "unknown"}`;
  }
  return `Run agent ${q(agent)} on these ${files.length} files:\n${files.map((f) => `- ${f.name} (${f.path})`).join("\n")}`;
}
export const AGENT_HOLD_MS = 450;
export const NO_FILE_AGENTS = "No file agents yet. Tag an agent with stacks to surface it here.";

// ---- quick info

export const PEEK_LINES = 6;
export const PEEK_CHARS = 400;
export const SUMMARY_CHARS = 3000;
export const SUMMARY_TOKENS = 120;
export const peekOf = (text: string) => text.split("\n").slice(0, PEEK_LINES).join("\n").slice(0, PEEK_CHARS);
export const summaryPrompt = (text: string) =>
  `Summarise this file in exactly 2 short lines (≤20 words each). Be specific and factual.\n\n"""${text.slice(0, SUMMARY_CHARS)}"""`;
export const SUMMARY_NEEDS_HUB = "2-line summary needs the Zanu provider (Settings → AI Models).";
export const NO_SUMMARY_TEXT = "No text content to summarise.";
export const IMAGE_PEEK = "Image file — open to preview.";
export const infoKind = (e: Pick<FileEntry, "kind" | "ext">) => (e.kind === "dir" ? "Folder" : e.ext ? `.${e.ext}` : "File");

/** Quick-info results by path and modification time; a newer time of a path drops the older ones. */
export class QuickInfoCache<T> {
  private readonly map = new Map<string, T>();
  constructor(readonly limit = 500) {}
  private key = (path: string, mtime: number) => `${mtime}\u0000${path}`;
  get(path: string, mtime: number): T | undefined {
    return this.map.get(this.key(path, mtime));
  }
  set(path: string, mtime: number, v: T): void {
    for (const k of [...this.map.keys()]) {
      const cut = k.indexOf("\u0000");
      if (k.slice(cut + 1) === path && Number(k.slice(0, cut)) < mtime) this.map.delete(k);
    }
    const k = this.key(path, mtime);
    this.map.delete(k);
    this.map.set(k, v);
    while (this.map.size > this.limit) this.map.delete(this.map.keys().next().value!);
  }
  get size() {
    return this.map.size;
  }
}

// ---- foldable sections

export const SECTIONS = [
  { id: "stacks.smartGroups", title: "Smart Groups" },
  { id: "stacks.colors", title: "Color Tags" },
  { id: "stacks.spaces", title: "Spaces" },
  { id: "stacks.tools", title: "AI Tools" },
  { id: "stacks.agents", title: "File Agents" },
] as const;
export const foldKey = (id: string) => `halm:foldable:${id}`;
export const isFoldOpen = (stored: string | null) => stored !== "0";

// ---- empty states

export const EMPTY_FOLDER = "This folder is empty.";
export const SCOPE_HINT = "Files reads from the folders granted in Settings → Storage. Default scope is Documents / Desktop / Downloads / Notes. Add another root to widen the view.";
export const NO_GROUPS = "No files yet. Add a folder in Settings → Storage to populate.";
export const emptyText = (v: Pick<ViewState, "folder" | "group">) =>
  v.folder !== null ? EMPTY_FOLDER : v.group === "all" ? "No files in this scope." : `No files in ${groupLabel(v.group)}.`;

// ---- the view event

export const SET_VIEW_NOOP = "set-view event carried no recognized fields";

/** The view after "halm:stacks-set-view": each recognised field applied, "none" clearing a filter. */
export function applySetView(v: ViewState, d: Record<string, unknown>): ViewState | null {
  const next = { ...v };
  let any = false;
  const s = (k: string) => (typeof d[k] === "string" ? (d[k] as string) : null);
  const sortBy = s("sort_by");
  if (sortBy === "name" || sortBy === "date" || sortBy === "size") (next.sortBy = sortBy), (any = true);
  const dir = s("sort_dir");
  if (dir === "asc" || dir === "desc") (next.sortDir = dir), (any = true);
  const group = s("group");
  if (group !== null && (group === "all" || isGroupId(group))) (next.group = group), (next.folder = null), (any = true);
  const color = s("color");
  if (color === "none") (next.color = null), (any = true);
  else if (color !== null && (LABEL_COLORS as readonly string[]).includes(color)) (next.color = color as LabelColor), (any = true);
  const space = s("space");
  if (space === "none") (next.space = null), (any = true);
  else if (space) (next.space = space), (any = true);
  const search = s("search");
  if (search !== null) (next.search = search), (any = true);
  return any ? next : null;
}

// ---- inner navigation

export interface GroupNav {
  targets(): Array<{ id: string; label: string; kind: string }>;
  goto(id: string): boolean;
  next(unit?: string): boolean;
  prev(unit?: string): boolean;
  up(): boolean;
}

const NAV_UNITS = new Set([undefined, "folder", "group", "item"]);

/** The groups as "folder" targets; next and previous cycle; up goes to All files. */
export function groupNavigation(rows: () => readonly GroupRow[], current: () => string, select: (id: string) => void): GroupNav {
  const step = (d: number, unit?: string) => {
    if (!NAV_UNITS.has(unit)) return false;
    const r = rows();
    if (!r.length) return false;
    const i = r.findIndex((x) => x.id === current());
    select(r[(i + d + r.length) % r.length]!.id);
    return true;
  };
  return {
    targets: () => rows().map((r) => ({ id: r.id, label: r.label, kind: "folder" })),
    goto: (id) => (rows().some((r) => r.id === id) ? (select(id), true) : false),
    next: (u) => step(1, u),
    prev: (u) => step(-1, u),
    up: () => (select("all"), true),
  };
}

export const STACKS_SYSTEM_PROMPT =
  "You are the AI half of a file browser. The user is looking at their files; the focused file's name + path + type are in your context. Be concise. When asked to summarise, extract, translate, or describe a file, ask for the file content if it's not already provided — file reads happen via the storage tools, not by you guessing.";
