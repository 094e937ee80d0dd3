// What the file browser does to files and with them: loading the granted
// folders, the file actions with their notices, bounded reads, and the
// assistant tools that hand the selection to a run.

import { dispatchDomAction } from "../core/actionBus";
import { toast } from "../core/toast";
import {
  entriesOf,
  FsBridgeError,
  homeDir,
  IMAGE_EXTS,
  listDir,
  makeDir,
  moveFile,
  readFileContent,
  scopeRoots,
  setFileLabel,
  showInFolder,
  openInItsApp,
  chooseFolderToGrant,
  statFile,
  toFileUri,
  trashFile,
  useFileLabels,
  BUILTIN_SPACES,
  spaceId,
  ALL_FILES_PER_ROOT,
  base64Bytes,
  readFile,
  type FileEntry,
  type LabelColor,
} from "../files";
import { freeName } from "../tools";
import {
  ASK_READ_LIMIT,
  askPrompt,
  CLEANUP_PROMPT,
  folderName,
  movedText,
  nameRefusal,
  NONE_READABLE,
  nothingReadable,
  readModeOf,
  NO_CANDIDATES,
  relatedCandidates,
  relatedPrompt,
  RELATED_SUBJECTS,
  runPrompt,
  selectionLabel,
  TEXT_LIMIT,
  TOO_LARGE_TEXT,
  toolPrompt,
  TOOL_READ_LIMIT,
  VISION_IMAGE_LIMIT,
  IMAGE_PEEK,
  peekOf,
  SUMMARY_CHARS,
  type QuickInfoCache,
  type TextPart,
  NEEDS_VISION,
  visionFailed,
} from "./model";
import { answerInLane, LANE_BUSY } from "../prompt";

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const q = (s: string) => `"${s}"`;
const fails = (text: string) => toast(text, 5000, { important: true });
const parentOf = (path: string) => path.slice(0, Math.max(0, path.lastIndexOf("/")));

export interface Loaded {
  entries: FileEntry[];
  failures: string[];
}

/** Every granted folder listed recursively (files and folders), newest first; a folder that fails is dropped. */
export async function loadGranted(): Promise<Loaded> {
  const roots = scopeRoots(await homeDir());
  const entries: FileEntry[] = [];
  const failures: string[] = [];
  for (const root of roots) {
    try {
      entries.push(...entriesOf(await listDir(toFileUri(root), { recursive: true, limit: ALL_FILES_PER_ROOT }), root));
    } catch (e) {
      // A granted folder that does not exist (the core cannot resolve it, so
      // it answers out of scope for the root itself) is nothing to report.
      if (e instanceof FsBridgeError && (e.code === "NotFound" || e.code === "OutOfScope")) continue;
      failures.push(`${root}: ${errText(e)}`);
    }
  }
  entries.sort((a, b) => b.mtime - a.mtime);
  return { entries, failures };
}

// ---- bounded reading

export type Readable = { ok: true; kind: "text"; name: string; text: string } | { ok: true; kind: "image"; name: string; mime: string; base64: string } | { ok: false; name: string; reason: string };

/** The file's text (or image) for a model, refusing a text file over the preview limit before reading it. */
export async function readBounded(e: FileEntry, maxChars?: number): Promise<Readable> {
  if (!IMAGE_EXTS.has(e.ext)) {
    let size = e.size;
    try {
      size = Number((await statFile(e.uri)).size) || size;
    } catch {
      // the listing's size stands
    }
    if (size > TEXT_LIMIT) return { ok: false, name: e.name, reason: TOO_LARGE_TEXT };
  }
  const c = await readFileContent(e, maxChars !== undefined ? { max_chars: maxChars } : {});
  if (!c.ok) return { ok: false, name: e.name, reason: c.error };
  if (c.kind === "image") return { ok: true, kind: "image", name: e.name, mime: c.mime, base64: c.dataUrl.slice(c.dataUrl.indexOf(",") + 1) };
  return { ok: true, kind: "text", name: e.name, text: c.content };
}

/** The file's bytes, read the way its preview reads it. */
export async function readBytes(e: FileEntry): Promise<Uint8Array> {
  if (readModeOf(e.ext) === "utf8") return new TextEncoder().encode(await readFile(e.uri, "utf8"));
  return base64Bytes(await readFile(e.uri, "base64"));
}

// ---- hand-off to a run

export function runAgent(prompt: string, selection: string): void {
  dispatchDomAction("halm:run-agent", { prompt, selection });
}

/** Sends images and a prompt to a vision model; answers the text or throws with the reason. */
export type VisionCall = (prompt: string, images: ReadonlyArray<{ mime: string; base64: string }>) => Promise<string>;

export interface ToolDeps {
  read: (e: FileEntry) => Promise<Readable>;
  vision: VisionCall | null;
}

/** Runs one of the six prompt tools over the files. */
export async function runPromptTool(id: string, label: string, files: readonly FileEntry[], deps: ToolDeps): Promise<void> {
  const names = files.map((f) => f.name);
  const prompt = toolPrompt(id, names);
  const read = await Promise.all(files.slice(0, TOOL_READ_LIMIT).map((f) => deps.read(f)));
  const texts: TextPart[] = [];
  const images: Array<{ name: string; mime: string; base64: string }> = [];
  const bad: Array<{ name: string; reason: string }> = [];
  for (const r of read) {
    if (!r.ok) bad.push({ name: r.name, reason: r.reason });
    else if (r.kind === "text") texts.push({ name: r.name, text: r.text });
    else images.push(r);
  }
  if (!texts.length && images.length) {
    const vision = deps.vision;
    if (!vision) return fails(NEEDS_VISION);
    // The model's answer is the assistant's answer to this prompt, shown and kept as the bar's answers are.
    const r = await answerInLane({ prompt }, () => vision(prompt, images.slice(0, VISION_IMAGE_LIMIT)));
    if (r.kind === "failed") fails(visionFailed(r.error));
    else if (r.kind === "busy") fails(LANE_BUSY);
    return;
  }
  if (!texts.length) return fails(nothingReadable(label, bad));
  runAgent(runPrompt(prompt, texts, images.map((i) => i.name)), selectionLabel(names));
}

export interface QuickInfoRead {
  peek: string;
  /** The start of the text a summary is made from; absent for images and failed reads. */
  text?: string;
  summary?: string;
}

/**
 * The quick info of a file: what the cache holds for its path and modification
 * time, else one bounded read, kept (a failed read is not, so the next opening
 * tries again).
 */
export async function quickInfoOf(e: FileEntry, cache: QuickInfoCache<QuickInfoRead>, read: (e: FileEntry) => Promise<Readable> = readBounded): Promise<QuickInfoRead> {
  const known = cache.get(e.path, e.mtime);
  if (known) return known;
  const r = await read(e);
  const info: QuickInfoRead = { peek: !r.ok ? r.reason : r.kind === "image" ? IMAGE_PEEK : peekOf(r.text), ...(r.ok && r.kind === "text" ? { text: r.text.slice(0, SUMMARY_CHARS) } : {}) };
  if (r.ok) cache.set(e.path, e.mtime, info);
  return info;
}

/** "Ask about selection…": the question over the text of up to eight files. */
export async function askAbout(question: string, files: readonly FileEntry[], read: ToolDeps["read"]): Promise<void> {
  const texts: TextPart[] = [];
  for (const r of await Promise.all(files.slice(0, ASK_READ_LIMIT).map((f) => read(f)))) if (r.ok && r.kind === "text") texts.push({ name: r.name, text: r.text });
  if (!texts.length) return fails(NONE_READABLE);
  runAgent(askPrompt(question, texts), `${texts.length} files`);
}

export async function findRelated(files: readonly FileEntry[], all: readonly FileEntry[], read: ToolDeps["read"]): Promise<void> {
  const subjects = files.slice(0, RELATED_SUBJECTS);
  const candidates = relatedCandidates(subjects, all);
  if (!candidates.length) return fails(NO_CANDIDATES);
  const excerpts: TextPart[] = [];
  for (const r of await Promise.all(subjects.map((f) => read(f)))) if (r.ok && r.kind === "text") excerpts.push({ name: r.name, text: r.text });
  const names = subjects.map((s) => s.name);
  runAgent(relatedPrompt(names, candidates, excerpts), names.join(", "));
}

export const cleanUp = () => runAgent(CLEANUP_PROMPT, "storage cleanup");

// ---- file actions (each reports its own outcome; a failure leaves the list as it was)

export async function newFolder(typed: string): Promise<boolean> {
  const roots = scopeRoots(await homeDir());
  if (!roots.length) return fails("Add a folder in Settings → Storage first."), false;
  const name = folderName(typed);
  if (!name) return false;
  const refused = nameRefusal(name);
  if (refused) return fails(`Couldn't create folder: ${refused}`), false;
  const path = `${roots[0]}/${name}`;
  try {
    await makeDir(toFileUri(path));
    toast(`Created ${q(name)} — shown in All files (${path})`);
    return true;
  } catch (e) {
    return fails(`Couldn't create folder: ${errText(e)}`), false;
  }
}

async function exists(path: string): Promise<boolean> {
  try {
    await statFile(toFileUri(path));
    return true;
  } catch (e) {
    if (e instanceof FsBridgeError && e.code === "NotFound") return false;
    throw e;
  }
}

export async function rename(e: FileEntry, typed: string): Promise<boolean> {
  const name = typed.trim();
  if (!name || name === e.name) return false;
  const refused = nameRefusal(name);
  if (refused) return fails(`Rename failed: ${refused}`), false;
  try {
    const folder = parentOf(e.path);
    const free = await freeName(folder, name, exists);
    if (!free) return fails(`Rename failed: no free name for ${q(name)} in ${folder}`), false;
    await moveFile(e.uri, toFileUri(`${folder}/${free}`));
    carryLabel(e.path, `${folder}/${free}`);
    toast(`Renamed to ${q(free)}`);
    return true;
  } catch (err) {
    return fails(`Rename failed: ${errText(err)}`), false;
  }
}

/** Moves the files into a folder, keeping their names (a taken name gets a free one). */
export async function moveTo(files: readonly FileEntry[], folderTyped: string): Promise<boolean> {
  const folder = folderTyped.trim().replace(/^file:\/\//, "").replace(/\/+$/, "");
  if (!folder || !files.length) return false;
  let ok = 0;
  let last = "";
  for (const f of files) {
    try {
      const free = await freeName(folder, f.name, exists);
      if (!free) throw new Error(`no free name for ${q(f.name)} in ${folder}`);
      await moveFile(f.uri, toFileUri(`${folder}/${free}`));
      carryLabel(f.path, `${folder}/${free}`);
      ok++;
    } catch (e) {
      last = errText(e);
    }
  }
  const one = files.length === 1 ? files[0]!.name : undefined;
  const text = movedText(ok, files.length, one);
  if (text === null) fails(`Move failed: ${last}`);
  else if (ok < files.length) fails(text);
  else toast(text);
  return ok > 0;
}

/** A file's colour and space go with it when it is renamed or moved. */
function carryLabel(from: string, to: string): void {
  const l = useFileLabels.getState().labels[from];
  if (!l) return;
  useFileLabels.setState((s) => {
    const labels = { ...s.labels, [to]: l };
    delete labels[from];
    return { ...s, labels };
  });
}

export async function trash(e: FileEntry): Promise<boolean> {
  try {
    await trashFile(e.uri);
    toast(`Moved ${q(e.name)} to Trash (recoverable)`);
    return true;
  } catch (err) {
    return fails(`Couldn't trash: ${errText(err)}`), false;
  }
}

export async function reveal(e: FileEntry): Promise<void> {
  try {
    await showInFolder(e.uri);
  } catch (err) {
    fails(`Couldn't reveal: ${errText(err)}`);
  }
}

/** Grants a folder the user picks in the system's folder chooser; true when one was added. */
export async function addGrantedFolder(): Promise<boolean> {
  try {
    const path = await chooseFolderToGrant();
    if (path) toast(`Added ${path}`);
    return !!path;
  } catch (err) {
    fails(`Couldn't add a folder: ${errText(err)}`);
    return false;
  }
}

/** Opens the file in the application the desktop names for its type. */
export async function openExternally(e: FileEntry): Promise<void> {
  try {
    await openInItsApp(e.uri);
  } catch (err) {
    fails(`Couldn't open ${e.name}: ${errText(err)}`);
  }
}

export function tagWith(files: readonly FileEntry[], color: LabelColor | null): void {
  for (const f of files) setFileLabel(f.path, { color });
  toast(color ? `Tagged ${files.length} file(s) ${color}` : `Cleared the colour of ${files.length} file(s)`);
}

/** A custom space of that name (the built-in ones and existing ids change nothing). */
export function addSpace(name: string) {
  const id = spaceId(name);
  if (!id) return;
  useFileLabels.setState((s) => (s.customSpaces.includes(id) || BUILTIN_SPACES.some((b) => b.id === id) ? s : { ...s, customSpaces: [...s.customSpaces, id] }));
}

/** Drops a custom space; its files stay, unfiled. */
export function removeSpace(id: string) {
  useFileLabels.setState((s) => {
    const labels = { ...s.labels };
    for (const [p, l] of Object.entries(labels)) {
      if (l.space !== id) continue;
      const { space: _gone, ...rest } = l;
      if (rest.color === undefined) delete labels[p];
      else labels[p] = rest;
    }
    return { labels, customSpaces: s.customSpaces.filter((x) => x !== id) };
  });
  toast(`Removed space "${id}"`);
}
