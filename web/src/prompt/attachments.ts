// Files attached from the bar. Size is checked before a byte is read; a
// picture dropped on a deck goes into the deck, an artifact exported by halm
// (HTML opening with the export marker) becomes an artifact page again,
// everything else becomes a file of the open workspace (so it survives a
// restart and the agent's file tools find it), and the prompt mentions it as
// "@<name>".

import { EXPORT_MARKER, keepArtifactPack } from "../artifacts/pages";
import { activeCanvas } from "../canvas/active";
import { projectFileRead, projectFileWrite } from "../commands/projects";
import { newId } from "../store/json";
import { markDirty, useWorkspaceStore } from "../store/workspaceStore";
import { newWorkspace } from "../ops/workspaceOps";
import { checkPictureFile, PICTURE_TYPES } from "../slides";

export const ATTACH_MAX_BYTES = 100 * 1024 * 1024;
export const QUICK_ATTACHMENTS = "Quick attachments";
export const tooBigText = (name: string) => `“${name}” is larger than 100 MiB — not attached.`;
export const attachFailedText = (error: string) => `Couldn't attach the file — ${error}`;
export const importedArtifactText = (name: string) => `Imported "${name}" as a playable artifact`;

/** A picked or dropped file, as much of a browser File as is read here. */
export interface PickedFile {
  name: string;
  size: number;
  type: string;
  arrayBuffer(): Promise<ArrayBuffer>;
}

/** A stored workspace file, as the workspace keeps it in `files`. */
export interface StoredFile {
  id: string;
  name: string;
  mime: string;
  size: number;
  ext: string;
  docId: string;
}

export interface AttachDeps {
  /** The kind of canvas on screen ("slides", "doc", …), or null. */
  surface(): string | null;
  /** Puts a picture on the current slide; false when the deck can't take it. */
  insertPicture(dataUrl: string, name: string): boolean;
  /** The workspace whose pages are mounted, or null. */
  openWorkspace(): string | null;
  createWorkspace(title: string): Promise<string>;
  writeFile(docId: string, fileId: string, ext: string, bytes: Uint8Array): Promise<void>;
  addFile(file: StoredFile): void;
  newId(): string;
  /** Keeps HTML as an artifact page of the open workspace (it renders in the artifacts' sealed frame). */
  keepArtifact(html: string, title: string): { ok: true } | { ok: false; error: string };
}

export const defaultAttachDeps: AttachDeps = {
  surface: () => activeCanvas()?.kind ?? null,
  insertPicture: (url, name) => {
    const insert = activeCanvas()?.handle.insertPicture;
    return typeof insert === "function" && insert(url, name) === true;
  },
  openWorkspace: () => useWorkspaceStore.getState().loadedDocId,
  createWorkspace: (title) => newWorkspace(title),
  writeFile: async (docId, fileId, ext, bytes) => {
    await projectFileWrite(docId, fileId, ext, Array.from(bytes));
  },
  addFile: (file) => {
    useWorkspaceStore.setState((s) => ({ files: [...(s.files ?? []), file] }));
    markDirty();
  },
  newId,
  keepArtifact: (html, title) => keepArtifactPack({ html, title, lastRequest: title, origin: "user" }),
};

/** `notice`: what to tell the user when the file went somewhere other than the prompt. */
export type AttachResult = { ok: true; mention: string; notice?: string } | { ok: false; error: string };

/** How a name is written after "@": blanks would end the mention. */
export const mentionName = (name: string) => name.replace(/\s+/g, "_");

/** The extension a stored file keeps: lower case, letters and digits only. */
export function extOf(name: string): string {
  const m = /\.([A-Za-z0-9]{1,16})$/.exec(name);
  return m ? m[1].toLowerCase() : "bin";
}

function dataUrl(bytes: Uint8Array, mime: string): string {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return `data:${mime};base64,${btoa(bin)}`;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** Attaches a dropped or picked file; answers the mention to add to the bar ("" when it went into the deck). */
export async function attachFile(file: PickedFile, deps: AttachDeps = defaultAttachDeps): Promise<AttachResult> {
  if (file.size > ATTACH_MAX_BYTES) return { ok: false, error: tooBigText(file.name) };
  try {
    if (deps.surface() === "slides" && PICTURE_TYPES.includes(file.type)) {
      const refused = checkPictureFile(file);
      if (refused) return { ok: false, error: attachFailedText(refused) };
      const bytes = new Uint8Array(await file.arrayBuffer());
      if (deps.insertPicture(dataUrl(bytes, file.type), file.name)) return { ok: true, mention: "" };
      // A deck that can't take the picture right now: keep it as a file instead.
      return await storeInWorkspace(file, bytes, deps);
    }
    const bytes = new Uint8Array(await file.arrayBuffer());
    const html = exportedArtifactHtml(file, bytes);
    if (html !== null) {
      if (!deps.openWorkspace()) await deps.createWorkspace(QUICK_ATTACHMENTS);
      const kept = deps.keepArtifact(html, file.name.replace(/\.html?$/i, ""));
      if (!kept.ok) return { ok: false, error: attachFailedText(kept.error) };
      return { ok: true, mention: "", notice: importedArtifactText(file.name) };
    }
    return await storeInWorkspace(file, bytes, deps);
  } catch (e) {
    return { ok: false, error: attachFailedText(errorText(e)) };
  }
}

/** The HTML of a file halm exported as an artifact (it opens with the export marker), else null. */
function exportedArtifactHtml(file: Pick<PickedFile, "name" | "type">, bytes: Uint8Array): string | null {
  if (file.type !== "text/html" && !/\.html?$/i.test(file.name)) return null;
  const text = new TextDecoder().decode(bytes).replace(/^\uFEFF/, "");
  return text.trimStart().startsWith(EXPORT_MARKER) ? text : null;
}

/** Stores bytes as a file of the open workspace (creating "Quick attachments" when none is open). */
export async function storeInWorkspace(file: Pick<PickedFile, "name" | "type">, bytes: Uint8Array, deps: AttachDeps = defaultAttachDeps): Promise<AttachResult> {
  const docId = deps.openWorkspace() ?? (await deps.createWorkspace(QUICK_ATTACHMENTS));
  const id = deps.newId();
  const ext = extOf(file.name);
  await deps.writeFile(docId, id, ext, bytes);
  // Recorded only once the bytes are on disk, so no entry ever points at nothing.
  deps.addFile({ id, name: file.name, mime: file.type || "application/octet-stream", size: bytes.length, ext, docId });
  return { ok: true, mention: `@${mentionName(file.name)} ` };
}

// ---- resolving the mentions of a prompt

const TEXT_EXTS = new Set(["txt", "md", "markdown", "csv", "tsv", "json", "xml", "html", "htm", "yaml", "yml", "toml", "ini", "log", "js", "ts", "tsx", "jsx", "py", "rs", "go", "c", "h", "cpp", "hpp", "java", "sh", "sql", "css"]);
const isText = (f: { mime?: string; ext?: string }) => (f.mime ?? "").startsWith("text/") || TEXT_EXTS.has((f.ext ?? "").toLowerCase());
export const ATTACHMENT_CHARS = 20_000;

export interface ResolveDeps {
  files(): Array<Partial<StoredFile> & { name: string }>;
  read(docId: string, fileId: string, ext: string): Promise<Uint8Array>;
}

export const defaultResolveDeps: ResolveDeps = {
  files: () =>
    ((useWorkspaceStore.getState().files ?? []) as unknown[]).filter(
      (f): f is StoredFile => !!f && typeof f === "object" && typeof (f as StoredFile).name === "string" && typeof (f as StoredFile).id === "string",
    ),
  read: async (docId, fileId, ext) => Uint8Array.from(await projectFileRead(docId, fileId, ext)),
};

/**
 * The workspace files the prompt @-mentions, as the system prompt carries
 * them: a text file with its text (cut to 20,000 characters), any other by
 * its name alone; a file that can't be read is named with why.
 */
export async function resolveAttachments(prompt: string, deps: ResolveDeps = defaultResolveDeps): Promise<string[]> {
  const out: string[] = [];
  const seen = new Set<string>();
  for (const f of deps.files()) {
    if (seen.has(f.name) || !new RegExp(`(?:^|\\s)@${escapeRe(mentionName(f.name))}(?=$|\\s|[.,;:!?])`).test(prompt)) continue;
    seen.add(f.name);
    if (!isText(f) || !f.docId || !f.id) {
      out.push(f.name);
      continue;
    }
    try {
      const text = new TextDecoder().decode(await deps.read(f.docId, f.id, f.ext ?? ""));
      out.push(`${f.name}:\n${Array.from(text).slice(0, ATTACHMENT_CHARS).join("")}`);
    } catch (e) {
      out.push(`${f.name} (could not be read: ${errorText(e)})`);
    }
  }
  return out;
}

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
