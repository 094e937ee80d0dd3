// Workspace files: the ".halm.json" file of Save as, workspace archives
// (".halm.zip") with their import caps, the provenance trail, and writing a
// file the user chose with the save dialog.

import type JSZip from "jszip";
import { dialogSave } from "../commands/plugins";
import { localFsShowInFolder, localFsWriteFile, readMediaBlob } from "../commands/files";
import { projectFileRead, projectFileWrite } from "../commands/projects";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { clipForLog } from "../core/redact";
import { errorText, isShell } from "../core/shell";
import { toast } from "../core/toast";
import { record } from "./eventJournal";
import { newId } from "./json";
import { encodeBase64, restoreMedia } from "./media";
import { converterFor, converterForExt, IMPORTABLE_EXTS } from "./converters";
import type { PackValue } from "./pageRecords";
import { openPageStore } from "./sharedPageStore";
import { CURRENT_SCHEMA, HOME_ID, upgradeStoredWorkspace, type Page, type StoredWorkspace } from "./schema";
import { createWorkspace, setActiveWorkspaceId, useWorkspaceIndexStore } from "./workspaceIndex";
import { useWorkspaceStore, storedPageValue, markDirty } from "./workspaceStore";

// The archive library is loaded when an archive is made or read, not with the page.
const loadZip = () => import("jszip").then((m) => m.default);
// The capped inflater (and the zip library under it) loads with the first archive.
const zipLib = () => import("../ooxml/zip");

const log = areaLogger("files");

// ---- file names

/** "Q3 Plan / Draft #2" → "q3-plan-draft-2.halm.json". */
export function workspaceFileName(title: string): string {
  const slug = title.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "");
  return `${slug || "untitled"}.halm.json`;
}

/** A title made safe for a file name inside or of an archive. */
export function safeFileTitle(title: string): string {
  const t = title.replace(/[^\w.\- ]+/g, "_").trim().slice(0, 60).trim();
  return t || "workspace";
}

/** Adds " (2)", " (3)", … before the extension on a case-insensitive clash. */
export function uniqueName(name: string, taken: Set<string>): string {
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : "";
  let candidate = name;
  for (let n = 2; taken.has(candidate.toLowerCase()); n++) candidate = `${stem} (${n})${ext}`;
  taken.add(candidate.toLowerCase());
  return candidate;
}

// ---- provenance trail

export type Door =
  | "save-as"
  | "export-modal"
  | "agent-export"
  | "bot-share"
  | "slides-action"
  | "artifact-export"
  | "project-outputs"
  | "cad-stl"
  | "email-attachment-save"
  | "workspace-zip-export"
  | "os-print"
  | "file-picker"
  | "agent-import"
  | "stacks-preview"
  | "workspace-zip-import"
  | "legacy-halm-import"
  | "artifact-site-import"
  | "duplicate"
  | "mail-attachment";

const DOORS: Record<Door, { dir: "in" | "out"; subjects: Array<"pack" | "workspace">; path: "known" | "unknowable" | "reserved" }> = {
  "save-as": { dir: "out", subjects: ["workspace"], path: "known" },
  "export-modal": { dir: "out", subjects: ["pack", "workspace"], path: "known" },
  "agent-export": { dir: "out", subjects: ["pack", "workspace"], path: "known" },
  "bot-share": { dir: "out", subjects: ["pack"], path: "known" },
  "slides-action": { dir: "out", subjects: ["pack"], path: "known" },
  "artifact-export": { dir: "out", subjects: ["pack"], path: "known" },
  "project-outputs": { dir: "out", subjects: ["pack"], path: "known" },
  "cad-stl": { dir: "out", subjects: ["pack"], path: "known" },
  "email-attachment-save": { dir: "out", subjects: ["pack"], path: "known" },
  "workspace-zip-export": { dir: "out", subjects: ["workspace"], path: "known" },
  "os-print": { dir: "out", subjects: ["pack"], path: "unknowable" },
  "file-picker": { dir: "in", subjects: ["pack"], path: "known" },
  "agent-import": { dir: "in", subjects: ["pack"], path: "known" },
  "stacks-preview": { dir: "in", subjects: ["pack"], path: "known" },
  "workspace-zip-import": { dir: "in", subjects: ["workspace"], path: "known" },
  "legacy-halm-import": { dir: "in", subjects: ["workspace"], path: "unknowable" },
  "artifact-site-import": { dir: "in", subjects: ["pack"], path: "known" },
  duplicate: { dir: "in", subjects: ["pack"], path: "unknowable" },
  "mail-attachment": { dir: "in", subjects: ["pack"], path: "reserved" },
};

export interface TrailRow {
  dir: "in" | "out";
  door: Door;
  runId?: string;
  path?: string;
  format: string;
  bytes: number;
  note?: string;
  at: number;
}

export interface Trail {
  rows: TrailRow[];
  evictedBefore?: number;
}

const TRAIL_MAX_ROWS = 100;
const TRAIL_MAX_AGE_MS = 4320 * 3600 * 1000;

/** Adds a row to a trail; answers the new trail or the refusal text. */
export function addTrailRow(trail: Trail | undefined, row: TrailRow, subject: "pack" | "workspace"): Trail | string {
  const d = DOORS[row.door];
  if (row.dir !== d.dir) return `door '${row.door}' is a '${d.dir}' door; the row says '${row.dir}'`;
  if (!d.subjects.includes(subject)) return `door '${row.door}' does not take a ${subject}`;
  const clean: TrailRow = { ...row };
  if (d.path !== "known") delete clean.path;
  let rows = [...(trail?.rows ?? []), clean];
  let evictedBefore = trail?.evictedBefore;
  if (subject === "workspace") {
    const cutoff = row.at - TRAIL_MAX_AGE_MS;
    const old = rows.filter((r) => r.at < cutoff);
    rows = rows.filter((r) => r.at >= cutoff);
    if (rows.length > TRAIL_MAX_ROWS) old.push(...rows.splice(0, rows.length - TRAIL_MAX_ROWS));
    if (old.length) evictedBefore = Math.max(evictedBefore ?? 0, ...old.map((r) => r.at));
  } else {
    for (const dir of ["in", "out"] as const) {
      const mine = rows.filter((r) => r.dir === dir);
      if (mine.length > 20) {
        const drop = new Set(mine.slice(0, mine.length - 20));
        for (const r of drop) evictedBefore = Math.max(evictedBefore ?? 0, r.at);
        rows = rows.filter((r) => !drop.has(r));
      }
    }
  }
  return { rows, ...(evictedBefore !== undefined ? { evictedBefore } : {}) };
}

/** Records a workspace-level trail row on the open workspace (and the event journal). */
export function recordWorkspaceTrail(row: TrailRow): void {
  const s = useWorkspaceStore.getState();
  const next = addTrailRow(s.trail as Trail | undefined, row, "workspace");
  if (typeof next === "string") {
    log.warn(next);
    return;
  }
  useWorkspaceStore.setState({ trail: next });
  markDirty();
  const ws = s.loadedDocId;
  if (ws && row.door !== "duplicate") {
    record({ kind: row.dir === "in" ? "pack.import" : "pack.export", wsId: ws, label: `${row.dir === "in" ? "imported" : "exported"} ${row.format} via ${row.door}`, actor: "user" });
  }
}

/** Records a row on one page's trail (newest 20 per direction). */
export function recordPageTrail(pageId: string, row: TrailRow): string | null {
  const s = useWorkspaceStore.getState();
  if (!s.packs[pageId]) return `no page ${pageId}`;
  const next = addTrailRow(s.packTrails[pageId] as Trail | undefined, row, "pack");
  if (typeof next === "string") {
    log.warn(next);
    return next;
  }
  useWorkspaceStore.setState({ packTrails: { ...s.packTrails, [pageId]: next } });
  markDirty();
  const ws = s.loadedDocId;
  if (ws && row.door !== "duplicate") {
    record({ kind: row.dir === "in" ? "pack.import" : "pack.export", wsId: ws, packId: pageId, label: `${row.dir === "in" ? "imported" : "exported"} ${row.format} via ${row.door}`, actor: row.runId ?? "user" });
  }
  return null;
}

function recordTrail(trail: { subject: "pack" | "workspace"; pageId?: string }, row: TrailRow): void {
  if (trail.subject === "workspace") recordWorkspaceTrail(row);
  else if (trail.pageId) recordPageTrail(trail.pageId, row);
}

// ---- writing a chosen file

function dirname(path: string): string {
  const i = path.lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

function fileUri(path: string): string {
  return "file://" + path;
}

/**
 * Asks for a destination with the save dialog and writes the file there; the
 * write's scope is the folder the user picked. Answers the path, "web" or null when cancelled.
 */
export async function saveExport(
  data: Uint8Array | string,
  fileName: string,
  mime: string,
  trail: { door: Door; subject: "pack" | "workspace"; pageId?: string; runId?: string; note?: string; format?: string },
): Promise<string | "web" | null> {
  const bytes = typeof data === "string" ? new TextEncoder().encode(data).length : data.length;
  const format = trail.format ?? fileName.split(".").slice(1).join(".");
  if (!isShell()) {
    const blob = new Blob([data as BlobPart], { type: mime });
    const url = URL.createObjectURL(blob);
    const a = document.createElement("a");
    a.href = url;
    a.download = fileName;
    a.click();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
    recordTrail(trail, { dir: "out", door: trail.door, format, bytes, at: Date.now(), runId: trail.runId, note: trail.note });
    return "web";
  }
  const path = await dialogSave({ defaultPath: fileName, title: "Save" });
  if (!path) return null;
  await writeTo(path, data);
  recordTrail(trail, { dir: "out", door: trail.door, path, format, bytes, at: Date.now(), runId: trail.runId, note: trail.note });
  const scope = { scopeRoots: [dirname(path)] };
  toast(`Saved to ${path}`, 6000, { important: true, action: { label: "Show in folder", onClick: () => void localFsShowInFolder(scope, fileUri(path)) } });
  return path;
}

async function writeTo(path: string, data: Uint8Array | string): Promise<void> {
  const scope = { scopeRoots: [dirname(path)] };
  if (typeof data === "string") await localFsWriteFile(scope, fileUri(path), data, "utf8");
  else await localFsWriteFile(scope, fileUri(path), encodeBase64(data), "base64");
}

/** A direct write without a dialog (agent exports and tests). */
export async function saveExportTo(path: string, data: Uint8Array | string): Promise<void> {
  if (!isShell()) throw new Error("direct file write is only available in the desktop app");
  await writeTo(path, data);
}

// ---- the workspace file (.halm.json)

export function buildWorkspaceFile(now = new Date()): string {
  const s = useWorkspaceStore.getState();
  const pages: Record<string, Page> = {};
  for (const id of s.items) if (s.packs[id]) pages[id] = storedPageValue(s.packs[id]);
  const iso = now.toISOString();
  return JSON.stringify(
    {
      formatVersion: "1",
      title: s.bookTitle,
      created: iso,
      modified: iso,
      content: { version: "1", blocks: [] },
      book: {
        bookTitle: s.bookTitle,
        currentPageId: s.currentPackId,
        chapters: [{ id: "ch-1", title: "", pageIds: s.items.filter((id) => id !== HOME_ID), collapsed: false }],
        pages,
        comments: s.comments,
      },
    },
    null,
    2,
  );
}

/** ⌘S: the workspace as a ".halm.json" file. */
export async function saveAs(): Promise<string | "web" | null> {
  const s = useWorkspaceStore.getState();
  return saveExport(buildWorkspaceFile(), workspaceFileName(s.bookTitle), "application/json", { door: "save-as", subject: "workspace", format: "halm.json" });
}

export const ZIP_DOCUMENT_MESSAGE =
  "Selected file looks like a ZIP-based document (.docx / .xlsx / .pptx). The Open dialog loads native Halm files (.halm / .halm.json). To bring in a Word document, use the Import button instead.";

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const texts = (x: unknown): string[] | undefined => (Array.isArray(x) ? x.filter((i): i is string => typeof i === "string") : undefined);

/** Opens a ".halm"/".halm.json" file into the open workspace. */
export function openHalmFile(bytes: Uint8Array, name: string): { ok: true } | { ok: false; reason: string } {
  if (bytes[0] === 0x50 && bytes[1] === 0x4b) return { ok: false, reason: ZIP_DOCUMENT_MESSAGE };
  let file: unknown;
  try {
    file = JSON.parse(new TextDecoder().decode(bytes));
  } catch (e) {
    return { ok: false, reason: `could not read ${name}: ${errorText(e)}` };
  }
  // Any file can claim to be one: each member is checked before the open
  // workspace is touched, and pages live in an object without a prototype.
  const top = isRecord(file) ? file : {};
  const book = isRecord(top.book) ? top.book : null;
  if (!book || !isRecord(book.pages)) return { ok: false, reason: `${name} holds no pages` };
  const packs: Record<string, Page> = Object.create(null);
  for (const [id, p] of Object.entries(book.pages)) {
    if (!isRecord(p)) return { ok: false, reason: `could not read ${name}: page ${JSON.stringify(id)} is not an object` };
    packs[id] = {
      ...(p as unknown as Page),
      id,
      title: typeof p.title === "string" ? p.title : "Untitled page",
      canvasType: typeof p.canvasType === "string" ? p.canvasType : "doc",
    };
  }
  if (!packs[HOME_ID]) packs[HOME_ID] = { id: HOME_ID, title: "Home", canvasType: "home", content: {} };
  const chapters = Array.isArray(book.chapters) ? book.chapters : [];
  const order = [HOME_ID, ...chapters.flatMap((c) => (isRecord(c) ? (texts(c.pageIds) ?? []) : [])).filter((id) => packs[id] && id !== HOME_ID)];
  // A page no chapter lists still belongs to the file: it follows the listed ones.
  for (const id of Object.keys(packs)) if (!order.includes(id)) order.push(id);
  const current = typeof book.currentPageId === "string" && packs[book.currentPageId] ? book.currentPageId : HOME_ID;
  const title = typeof top.title === "string" ? top.title : typeof book.bookTitle === "string" ? book.bookTitle : "Untitled";
  useWorkspaceStore.setState({
    bookTitle: title,
    items: [...new Set(order)],
    packs,
    currentPackId: current,
    comments: Array.isArray(book.comments) ? book.comments.filter(isRecord) : [],
    publishedLinks: {},
    packContextFiles: {},
    packTrails: {},
  });
  recordWorkspaceTrail({ dir: "in", door: "legacy-halm-import", format: name.endsWith(".halm.json") ? "halm.json" : "halm", bytes: bytes.length, at: Date.now() });
  markDirty();
  toast(`Opened "${name}".`, 2500);
  return { ok: true };
}

// ---- archives

export const ARCHIVE_MAX_BYTES = 209715200;
export const ARCHIVE_MAX_INFLATED = 500 * 1024 * 1024;
export const MANIFEST_MAX_CHARS = 52428800;
export const INFLATE_CAP_TEXT = "archive inflates past the 500 MB import cap";

export type ImportResult = { ok: true; id: string; title: string; skipped: string[] } | { ok: false; reason: string };
export type ExportResult = { ok: true; id: string; title: string; path: string | null } | { ok: false; cancelled?: true; reason: string };

async function toBytes(v: number[] | Uint8Array): Promise<Uint8Array> {
  return v instanceof Uint8Array ? v : new Uint8Array(v);
}

/** The stored value of a workspace, read from the store, with media inline. */
export async function storedValueOf(ws: string): Promise<StoredWorkspace | null> {
  const store = await openPageStore();
  const rec = store.workspace(ws);
  let rows;
  try {
    rows = store.list(ws);
  } catch {
    return null;
  }
  if (!rec || !rows.length || rec.schemaVersion > CURRENT_SCHEMA) return null;
  const packs: Record<string, Page> = {};
  for (const r of rows) {
    let page = { ...(r.content as Page) };
    if (page.mediaRefs && isShell()) {
      const media = { ...(page.media ?? {}) };
      for (const [h, ref] of Object.entries(page.mediaRefs)) {
        try {
          media[h] = `data:${ref.mime};base64,${await readMediaBlob(h)}`;
        } catch {
          // left as a reference
        }
      }
      const { mediaRefs: _r, ...rest } = page;
      page = { ...rest, media };
    }
    packs[r.packId] = page;
  }
  return {
    schemaVersion: rec.schemaVersion,
    bookTitle: rec.title,
    items: rec.itemOrder,
    packs,
    currentPackId: rec.currentPackId,
    files: (rec.files as unknown[]) ?? [],
    contextFiles: (rec.contextFiles as unknown[]) ?? [],
    saveSeq: rec.saveSeq,
    savedAt: rec.savedAt,
  };
}

/** Builds the archive bytes of a stored workspace. */
export async function buildArchive(ws: string, value: StoredWorkspace): Promise<Uint8Array> {
  const zip = new (await loadZip())();
  const { trail: _t, ...manifest } = value;
  zip.file("workspace.json", JSON.stringify(manifest));
  const taken = new Set<string>();
  for (const id of value.items) {
    const page = value.packs[id];
    if (!page) continue;
    const conv = converterFor(page.canvasType);
    if (!conv) continue;
    const bytes = await conv.exportPage({ ...page, content: page.media ? restoreMedia(page.content, page.media) : page.content });
    zip.file(`documents/${uniqueName(`${safeFileTitle(page.title)}.${conv.ext}`, taken)}`, bytes);
  }
  for (const f of value.files as Array<{ id?: string; ext?: string }>) {
    if (!f?.id || !f.ext) continue;
    try {
      zip.file(`files/${f.id}.${f.ext}`, await toBytes(await projectFileRead(ws, f.id, f.ext)));
    } catch (e) {
      log.warn(`archive: file ${f.id}.${f.ext} could not be read: ${errorText(e)}`);
    }
  }
  return zip.generateAsync({ type: "uint8array", compression: "DEFLATE", compressionOptions: { level: 6 } });
}

/** A stored workspace as its archive's bytes, or why it cannot be read whole. */
async function archiveOf(ws: string): Promise<{ ok: true; bytes: Uint8Array; title: string } | { ok: false; reason: string }> {
  const value = await storedValueOf(ws).catch(() => null);
  if (!value) return { ok: false, reason: "workspace is unreadable (missing, or needs a newer Halm)" };
  try {
    return { ok: true, bytes: await buildArchive(ws, value), title: value.bookTitle };
  } catch (e) {
    return { ok: false, reason: `couldn't build the archive: ${errorText(e)}` };
  }
}

export async function exportWorkspaceArchive(ws: string, destination?: string): Promise<ExportResult> {
  const a = await archiveOf(ws);
  if (!a.ok) return a;
  const { bytes, title } = a;
  try {
    if (destination) {
      await saveExportTo(destination, bytes);
      return { ok: true, id: ws, title, path: destination };
    }
    const path = await saveExport(bytes, `${safeFileTitle(title)}.halm.zip`, "application/zip", { door: "workspace-zip-export", subject: "workspace", format: "halm.zip" });
    if (path === null) return { ok: false, cancelled: true, reason: "export cancelled" };
    return { ok: true, id: ws, title, path: path === "web" ? null : path };
  } catch (e) {
    return { ok: false, reason: `couldn't write the archive: ${errorText(e)}` };
  }
}

/** Inflates one entry, counting against the shared budget; refuses past it. */
export async function inflateCapped(file: JSZip.JSZipObject, budget: { left: number }, cap: number, what: string): Promise<Uint8Array> {
  return (await zipLib()).inflateCapped(file, budget, cap, what, INFLATE_CAP_TEXT);
}

/** A "files/<name>" entry whose name is one plain segment, split into id and extension. */
export function plainFileEntry(path: string): { id: string; ext: string } | null {
  if (!path.startsWith("files/")) return null;
  const name = path.slice("files/".length);
  if (!name || name.includes("/") || name.includes("\\") || name.includes("\0") || name === "." || name === "..") return null;
  const dot = name.lastIndexOf(".");
  if (dot <= 0 || dot === name.length - 1) return null;
  const id = name.slice(0, dot);
  const ext = name.slice(dot + 1);
  if (!/^[A-Za-z0-9_-]+$/.test(id) || !/^[A-Za-z0-9]+$/.test(ext)) return null;
  return { id, ext };
}

/**
 * Imports a workspace archive under a new id. `inflateBudget` is the inflated
 * total allowed (the 500 MB cap; tests pass a smaller one).
 */
/** A deep copy of a stored workspace, pages and attached files, as a new workspace under `title`. */
export async function duplicateStoredWorkspace(ws: string, title: string): Promise<ImportResult> {
  const a = await archiveOf(ws);
  if (!a.ok) return a;
  // The copy goes the way an exported archive comes back in, so it gets what an import gets.
  return importWorkspaceArchive(a.bytes, { title });
}

export async function importWorkspaceArchive(bytes: Uint8Array, opts: { title?: string; inflateBudget?: number } = {}): Promise<ImportResult> {
  if (bytes.length > ARCHIVE_MAX_BYTES) {
    return { ok: false, reason: `archive is too large to import (${Math.round(bytes.length / 1e6)} MB, max 200 MB)` };
  }
  let zip: JSZip;
  try {
    // No CRC pass at load: it would inflate every entry before the caps are checked.
    zip = await (await loadZip()).loadAsync(bytes, { checkCRC32: false });
  } catch {
    return { ok: false, reason: "not a valid .zip file" };
  }
  const entries = Object.values(zip.files).filter((f) => !f.dir);
  const { declaredSize } = await zipLib();
  const declared = entries.reduce((n, f) => n + declaredSize(f), 0);
  const cap = opts.inflateBudget ?? ARCHIVE_MAX_INFLATED;
  if (declared > cap) return { ok: false, reason: INFLATE_CAP_TEXT };
  const budget = { left: cap };
  const manifestFile = zip.file("workspace.json");
  if (!manifestFile) return importDocumentsFromArchive(entries, budget, cap, opts.title);
  if (declaredSize(manifestFile) > MANIFEST_MAX_CHARS) return { ok: false, reason: "workspace.json is implausibly large — refusing to parse it" };
  let stored: StoredWorkspace;
  try {
    const raw = await inflateCapped(manifestFile, budget, MANIFEST_MAX_CHARS * 4, "workspace.json is implausibly large — refusing to parse it");
    const text = new TextDecoder().decode(raw);
    if (text.length > MANIFEST_MAX_CHARS) return { ok: false, reason: "workspace.json is implausibly large — refusing to parse it" };
    try {
      stored = JSON.parse(text) as StoredWorkspace;
    } catch {
      return { ok: false, reason: "workspace.json is corrupt" };
    }
  } catch (e) {
    return { ok: false, reason: errorText(e) };
  }
  const up = upgradeStoredWorkspace(stored);
  if (!up.ok) {
    return { ok: false, reason: up.reason === "schema-newer" ? "this workspace was exported by a newer Halm — update to import it" : "workspace.json is corrupt" };
  }
  const value = readManifest(up.value);
  if (!value) return { ok: false, reason: "workspace.json is corrupt" };
  const pageIds = Object.keys(value.packs).filter((id) => id !== HOME_ID);
  if (!pageIds.length) return { ok: false, reason: "the archive has no documents" };
  // Read every attached file before anything is written: a refused import writes nothing.
  const files: Array<{ id: string; ext: string; bytes: Uint8Array }> = [];
  const skipped: string[] = [];
  for (const f of entries.filter((e) => e.name.startsWith("files/"))) {
    const plain = plainFileEntry(f.name);
    if (!plain) {
      skipped.push(f.name);
      continue;
    }
    try {
      files.push({ ...plain, bytes: await inflateCapped(f, budget, cap, INFLATE_CAP_TEXT) });
    } catch (e) {
      return { ok: false, reason: errorText(e) };
    }
  }
  const title = opts.title ?? (value.bookTitle || "Imported workspace");
  const trail = addTrailRow(undefined, { dir: "in", door: "workspace-zip-import", format: "halm.zip", bytes: bytes.length, at: Date.now() }, "workspace");
  return writeWorkspaceValue(value, { title, files, skipped, trail: typeof trail === "string" ? undefined : trail, journalLabel: `imported “${clipForLog(title)}”` });
}

/**
 * The manifest's shape checked member by member, since any file can claim to
 * be one: the pages must be an object of page objects, or the archive is
 * corrupt; the rest falls back to what a new workspace would hold. Page ids
 * are kept as own members of objects without a prototype, so no id (not even
 * "__proto__") can reach anything but its page.
 */
function readManifest(v: StoredWorkspace): StoredWorkspace | null {
  const raw = v as unknown as Record<string, unknown>;
  if (!isRecord(raw.packs)) return null;
  const packs: Record<string, Page> = Object.create(null);
  for (const [id, p] of Object.entries(raw.packs)) {
    if (!isRecord(p)) return null;
    packs[id] = {
      ...(p as unknown as Page),
      title: typeof p.title === "string" ? p.title : "Untitled page",
      canvasType: typeof p.canvasType === "string" ? p.canvasType : "doc",
    };
  }
  return {
    ...v,
    bookTitle: typeof raw.bookTitle === "string" ? raw.bookTitle : "",
    packs,
    items: texts(raw.items) ?? Object.keys(packs),
    currentPackId: typeof raw.currentPackId === "string" ? raw.currentPackId : HOME_ID,
    files: Array.isArray(raw.files) ? raw.files : [],
    contextFiles: Array.isArray(raw.contextFiles) ? raw.contextFiles : [],
  };
}

async function importDocumentsFromArchive(entries: JSZip.JSZipObject[], budget: { left: number }, cap: number, title?: string): Promise<ImportResult> {
  const files: ImportFile[] = entries
    .filter((f) => !(f.name.split("/").pop() ?? "").startsWith("."))
    .map((f) => ({ name: f.name.split("/").pop() ?? "", read: () => inflateCapped(f, budget, cap, INFLATE_CAP_TEXT) }));
  return importDocuments(files, title, { archive: true });
}

/** A file offered to the document import: its name and a way to read it. */
export interface ImportFile {
  name: string;
  /** Its size when known before reading (a folder listing), to skip one past the cap unread. */
  size?: number;
  read(): Promise<Uint8Array>;
}

/** The importer's cap on one document. */
export const IMPORT_MAX_BYTES = 50 * 1024 * 1024;
const TOO_LARGE = "too large to import (max 50MB)";

export const extensionOf = (name: string): string => (name.includes(".") ? name.slice(name.lastIndexOf(".") + 1).toLowerCase() : "");

function importerOf(ext: string): ((name: string, bytes: Uint8Array) => Promise<Page>) | null {
  const conv = converterForExt(ext);
  return conv ? (n, b) => conv.importFile(n, b) : null;
}

/**
 * Imports documents as a new workspace: every readable file becomes a page;
 * the others are listed as skipped with their reason. Nothing is written
 * before every file has been read.
 */
export async function importDocuments(files: readonly ImportFile[], title?: string, opts: { archive?: boolean } = {}): Promise<ImportResult> {
  const pages: Page[] = [];
  const skipped: string[] = [];
  const candidates = files.filter((f) => f.name && IMPORTABLE_EXTS.includes(extensionOf(f.name)));
  for (const f of candidates) {
    const ext = extensionOf(f.name);
    const importer = importerOf(ext);
    if (!importer) {
      skipped.push(`${f.name}: no importer for .${ext} in this build`);
      continue;
    }
    if (f.size !== undefined && f.size > IMPORT_MAX_BYTES) {
      skipped.push(`${f.name}: ${TOO_LARGE}`);
      continue;
    }
    try {
      const bytes = await f.read();
      if (bytes.length > IMPORT_MAX_BYTES) {
        skipped.push(`${f.name}: ${TOO_LARGE}`);
        continue;
      }
      pages.push({ ...(await importer(f.name, bytes)), id: newId() });
    } catch (e) {
      // A document its converter cannot read is skipped; an archive past the
      // cap is refused whole, not imported as the pages read before it.
      // An entry inflated past a cap: the whole import is refused, never a part of it.
      if (e instanceof (await zipLib()).InflateCapError) return { ok: false, reason: (e as Error).message };
      skipped.push(`${f.name}: ${errorText(e)}`);
    }
  }
  if (!pages.length) {
    if (opts.archive) return { ok: false, reason: "no workspace.json and no importable documents (.docx, .xlsx, .pptx, .md, .txt) inside" };
    if (skipped.length) return { ok: false, reason: `none of the ${candidates.length} file(s) could be imported — ${skipped[0]}` };
    return { ok: false, reason: "no supported documents found (.docx, .xlsx, .pptx, .md, .txt)" };
  }
  const name = title ?? "Imported workspace";
  const value: StoredWorkspace = {
    schemaVersion: CURRENT_SCHEMA,
    bookTitle: name,
    items: [HOME_ID, ...pages.map((p) => p.id)],
    packs: Object.fromEntries([[HOME_ID, { id: HOME_ID, title: "Home", canvasType: "home", content: {} }], ...pages.map((p) => [p.id, p])]),
    currentPackId: pages[0].id,
    files: [],
    contextFiles: [],
    saveSeq: 0,
    savedAt: Date.now(),
  };
  const skippedNote = skipped.length ? `, skipped ${skipped.length} (${skipped.map((s) => s.slice(0, s.indexOf(":"))).join(", ")})` : "";
  return writeWorkspaceValue(value, {
    title: name,
    skipped,
    journalLabel: `imported ${pages.length} document(s)${skippedNote} as “${clipForLog(name)}”`,
  });
}

export interface WriteWorkspaceOptions {
  title: string;
  /** The id to write under when it is free (a restore); a new one otherwise. */
  id?: string;
  files?: Array<{ id: string; ext: string; bytes: Uint8Array }>;
  skipped?: string[];
  trail?: unknown;
  journalLabel: string;
}

/**
 * Writes a workspace value under a new id (or the asked one when it is free)
 * in one request; nothing is left behind when it is refused. Page ids used by
 * another workspace are renamed, so it never touches another workspace's page.
 */
export async function writeWorkspaceValue(value: StoredWorkspace, opts: WriteWorkspaceOptions): Promise<ImportResult> {
  const { title } = opts;
  const files = opts.files ?? [];
  const skipped = opts.skipped ?? [];
  const store = await openPageStore();
  const live = (id: string) => !!store.workspace(id) || store.list(id).length > 0 || useWorkspaceIndexStore.getState().workspaces.some((w) => w.id === id);
  const ws = opts.id && !live(opts.id) ? opts.id : newId();
  // Page ids already used elsewhere get new ids, so no import ever touches another workspace's page.
  const used = new Set(store.workspaceIds().flatMap((w) => {
    try {
      return store.list(w).map((p) => p.packId);
    } catch {
      return [];
    }
  }));
  const rename = new Map<string, string>();
  for (const id of Object.keys(value.packs)) if (id !== HOME_ID && used.has(id)) rename.set(id, newId());
  const idOf = (id: string) => rename.get(id) ?? id;
  const packs: Record<string, Page> = Object.create(null);
  for (const [id, p] of Object.entries(value.packs)) packs[idOf(id)] = { ...p, id: idOf(id) };
  if (!packs[HOME_ID]) packs[HOME_ID] = { id: HOME_ID, title: "Home", canvasType: "home", content: {} };
  // Each page once, Home first; an id the order names twice or without a page is dropped.
  const order = [...new Set([HOME_ID, ...(value.items ?? Object.keys(value.packs)).filter((id) => id !== HOME_ID).map(idOf)])].filter((id) => packs[id]);
  for (const id of Object.keys(packs)) if (!order.includes(id)) order.push(id);
  const now = Date.now();
  const pages = order.map((id) => {
    const p = packs[id];
    const v: PackValue = { title: p.title ?? "Untitled page", canvasType: p.canvasType ?? "doc", updatedAt: now, saveSeq: 1, content: p };
    return { packId: id, value: v };
  });
  const current = value.currentPackId && packs[idOf(value.currentPackId)] ? idOf(value.currentPackId) : HOME_ID;
  const out = await store.replaceWorkspace(
    ws,
    {
      title,
      canvasType: pages.map((p) => p.value.canvasType).find((t) => t !== "home") ?? "doc",
      itemOrder: order,
      contextFiles: value.contextFiles ?? [],
      files: value.files ?? [],
      trail: opts.trail,
      saveSeq: 1,
      savedAt: now,
      updatedAt: now,
      schemaVersion: CURRENT_SCHEMA,
      currentPackId: current,
    },
    pages,
  );
  if (out.status !== "stored") return { ok: false, reason: "couldn't save the imported workspace" };
  for (const f of files) {
    try {
      await projectFileWrite(ws, f.id, f.ext, Array.from(f.bytes));
    } catch (e) {
      skipped.push(`files/${f.id}.${f.ext}: ${errorText(e)}`);
    }
  }
  const prevActive = useWorkspaceIndexStore.getState().activeWorkspaceId;
  createWorkspace(title, pages.find((p) => p.value.canvasType !== "home")?.value.canvasType ?? "doc", ws, { journal: false });
  setActiveWorkspaceId(prevActive);
  record({ kind: "ws.create", wsId: ws, label: opts.journalLabel, actor: "user" });
  return { ok: true, id: ws, title, skipped };
}
