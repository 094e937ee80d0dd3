// The tools an agent reads documents with: the workspace's pages, one
// document whole, by outline or by section, search across workspaces, its
// pictures, the attached files and the context files that steer writing.

import type { ToolEntry } from "../../canvas/tools";
import { isGlobalApp, isGlobalPackId } from "../../store/schema";
import { isDocument, isEmptyDoc, textOf, type DocJson } from "../format";
import { agentView, documentImages, serializeDoc } from "../markdown";
import { resolveSectionBodyRange } from "../ops";
import {
  arg, artifactLookup, collapse, entry, herePageId, isContentPage, json, kindOf, noteRead, num, pageById, pagePlainText, str, withImageHandles,
  type DocToolResult,
} from "./common";
import { docToolEnv, HOME_ID, type ContextFile, type ContextTier, type DocToolRuntime, type FileRecord, type SearchWorkspace } from "./env";

const blocksOf = (content: unknown): DocJson[] => (isDocument(content) ? ((content as DocJson).content ?? []) : []);

// ---- listing and whole reads

export function listDocuments(): string {
  const ws = docToolEnv().workspace();
  const pages = ws.pages.filter(isContentPage);
  if (!pages.length) return "(empty document list — no Docs in this workspace)";
  const artifact = artifactLookup(ws.pages);
  return pages
    .map((p) => {
      const text = collapse(pagePlainText(p, artifact));
      return `- ${p.id} · ${p.title}` + (text ? ` — ${Array.from(text).slice(0, 80).join("")}` : "");
    })
    .join("\n");
}

export function readFullDocument(input: Record<string, unknown>, runtime: DocToolRuntime): string {
  const id = arg(input, "doc_id");
  const ws = docToolEnv().workspace();
  const page = ws.pages.find((p) => p.id === id);
  if (!page) return `(no page with id "${id}")`;
  const view = kindOf(page) === "doc" ? agentView(id, page.content, artifactLookup(ws.pages)) : pagePlainText(page, artifactLookup(ws.pages));
  noteRead(runtime, id);
  // An empty paragraph projects as a placeholder line: an empty page is still empty.
  if (kindOf(page) === "doc" && isEmptyDoc(page.content)) return "(empty document)";
  return view.trim() ? view : "(empty document)";
}

export interface OutlineEntry { text: string; level: number; occurrence: number }

/** The top-level headings with text, each counted among the earlier ones of the same lower-cased text. */
export function outlineOf(content: unknown): OutlineEntry[] {
  const seen = new Map<string, number>();
  const out: OutlineEntry[] = [];
  for (const b of blocksOf(content)) {
    if (b.type !== "heading") continue;
    const text = textOf(b).trim();
    if (!text) continue;
    const k = text.toLowerCase();
    const n = (seen.get(k) ?? 0) + 1;
    seen.set(k, n);
    out.push({ text, level: Number(b.attrs?.level ?? 1) || 1, occurrence: n });
  }
  return out;
}

export function getDocumentOutline(input: Record<string, unknown>, runtime: DocToolRuntime): string {
  const id = arg(input, "doc_id");
  const page = pageById(id);
  if (!page || kindOf(page) !== "doc") return json({ error: `no document with id "${id}"` });
  noteRead(runtime, id);
  return json({ doc_id: id, title: page.title, headings: outlineOf(page.content) });
}

export function getDocumentSection(input: Record<string, unknown>, runtime: DocToolRuntime): string {
  const id = arg(input, "doc_id");
  const page = pageById(id);
  if (!page || kindOf(page) !== "doc") return json({ error: `no document with id "${id}"` });
  const heading = arg(input, "heading");
  if (!heading) return json({ error: "missing heading" });
  const occurrence = input.occurrence === undefined ? 1 : Number(input.occurrence);
  const range = resolveSectionBodyRange(blocksOf(page.content), heading, occurrence);
  if ("error" in range) return json({ error: range.error });
  const { blocks } = serializeDoc(page.content);
  const md = blocks.slice(range.start, range.end).map((b) => b.md).join("\n\n");
  noteRead(runtime, id);
  return json({ doc_id: id, heading, occurrence, content: withImageHandles(id, page.content, md).trim() });
}

// ---- search across workspaces

export const MORE_MATCHES = (n: number) => `\n\n(showing first ${n} — more matches exist; narrow with a \`workspace\` scope)`;

function snippet(text: string, at: number, len: number): string {
  const from = Math.max(0, at - 60);
  const to = Math.min(text.length, at + len + 60);
  return (from > 0 ? "…" : "") + collapse(text.slice(from, to)) + (to < text.length ? "…" : "");
}

/**
 * Searches the stored pages of the given workspaces. Pages are read as they
 * are (media stay references): nothing is restored, copied or fetched.
 */
export function searchWorkspaces(workspaces: SearchWorkspace[], query: string, limit = 8, scope?: string): string {
  const q = query.trim().toLowerCase();
  if (!q) return "(no query)";
  const max = Number.isFinite(limit) && limit >= 1 ? Math.floor(limit) : 8;
  const s = scope?.trim().toLowerCase() ?? "";
  const chosen = s ? workspaces.filter((w) => w.id.toLowerCase() === s || w.title.toLowerCase().includes(s)) : workspaces;
  const groups: Array<{ id: string; title: string; hits: string[] }> = [];
  let count = 0;
  let more = false;
  outer: for (const w of chosen) {
    const artifact = artifactLookup(w.pages);
    for (const p of w.pages) {
      if (!isContentPage(p)) continue;
      const text = `${p.title}\n${pagePlainText(p, artifact)}`;
      const at = text.toLowerCase().indexOf(q);
      if (at < 0) continue;
      if (count === max) {
        more = true;
        break outer;
      }
      count += 1;
      let g = groups[groups.length - 1];
      if (!g || g.id !== w.id) groups.push((g = { id: w.id, title: w.title, hits: [] }));
      g.hits.push(`- ${p.id} · ${p.title}\n  ${snippet(text, at, q.length)}`);
    }
  }
  if (!count) return scope?.trim() ? `(no matches for "${query.trim()}" in “${scope.trim()}”)` : `(no matches for "${query.trim()}" across your workspaces)`;
  const body = groups.length === 1 ? groups[0].hits.join("\n") : groups.map((g) => `## ${g.title}\n${g.hits.join("\n")}`).join("\n\n");
  return body + (more ? MORE_MATCHES(max) : "");
}

export function searchDocs(input: Record<string, unknown>): string {
  const limit = input.limit === undefined ? 8 : Number(input.limit);
  const scope = arg(input, "workspace") || undefined;
  const query = typeof input.query === "string" ? input.query : "";
  if (!query.trim()) return "(no query)";
  return searchWorkspaces(docToolEnv().workspaces(), query, limit, scope);
}

// ---- pictures

export function listImages(input: Record<string, unknown>, runtime: DocToolRuntime): string {
  const id = arg(input, "doc_id");
  const page = pageById(id);
  if (!page) return `(no page with id "${id}")`;
  const images = documentImages(page.content);
  noteRead(runtime, id);
  if (!images.length) return "(no embedded images in this document)";
  const refs = (page.mediaRefs ?? {}) as Record<string, { mime: string; bytes: number }>;
  return json(
    images.map((im, i) => {
      const media = im.src.startsWith("data:") ? undefined : refs[im.src.replace(/^halm-media:/, "")] ?? refs[im.src];
      const sizeKB = media ? Math.round(media.bytes / 1024) : Math.round((im.key.length * 3) / 4 / 1024);
      return { ref: `${id}#img${i + 1}`, alt: im.alt.trim(), mime: media?.mime ?? im.mime, sizeKB };
    }),
  );
}

// ---- attached files

export function listFiles(): string {
  const files = docToolEnv().workspace().files;
  if (!files.length) return "(no project files)";
  return files.map((f) => `- ${f.id} · ${f.name} (${f.mime || "unknown"}, ${Number(f.size ?? 0)} bytes)`).join("\n");
}

export const MISSING_FILE_ID =
  "(agent_tools_doc_read_file_both: missing file_id. Call agent_tools_doc_list_files_both first, then pass file_id=<id from that listing>, or the NAME of an attached file.)";
export const IMAGE_CEILING = 3_500_000;
const TEXT_NAME = /\.(md|txt|json|csv|tsv|xml|yaml|yml|toml|log)$/i;
const IMAGE_NAME = /\.(png|jpe?g|webp|gif|bmp|heic|heif|tiff?|avif)$/i;

type Found = { file: FileRecord; owner: string | null } | { ambiguous: FileRecord[] } | null;

/**
 * A file by id, else by name: exactly, with spaces as "-", or without its
 * extension (case-insensitive). Several files answering one name are never
 * read: the caller names the candidates instead.
 */
export function findFile(key: string, workspaceFiles: FileRecord[], attached: FileRecord[], wsId: string | null): Found {
  const k = key.toLowerCase();
  const all: Array<{ file: FileRecord; owner: string | null }> = [
    ...workspaceFiles.map((file) => ({ file, owner: wsId })),
    ...attached.map((file) => ({ file, owner: file.docId ?? wsId })),
  ];
  const byId = all.find((f) => f.file.id.toLowerCase() === k);
  if (byId) return byId;
  const stem = (n: string) => n.replace(/\.[^.]*$/, "");
  const tiers: Array<(n: string) => boolean> = [(n) => n === k, (n) => n.replace(/\s+/g, "-") === k, (n) => stem(n) === k];
  for (const t of tiers) {
    const hits = all.filter((f) => t(String(f.file.name ?? "").toLowerCase()));
    const distinct = [...new Map(hits.map((h) => [h.file.id, h])).values()];
    if (distinct.length === 1) return distinct[0];
    if (distinct.length > 1) return { ambiguous: distinct.map((h) => h.file) };
  }
  return null;
}

function imageKind(b: Uint8Array): string | null {
  if (b.length >= 8 && b[0] === 0x89 && b[1] === 0x50 && b[2] === 0x4e && b[3] === 0x47 && b[4] === 0x0d && b[5] === 0x0a && b[6] === 0x1a && b[7] === 0x0a) return "image/png";
  if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return "image/jpeg";
  if (b.length >= 12 && String.fromCharCode(...b.slice(0, 4)) === "RIFF" && String.fromCharCode(...b.slice(8, 12)) === "WEBP") return "image/webp";
  return null;
}

function base64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export async function readFile(input: Record<string, unknown>, runtime: DocToolRuntime): Promise<DocToolResult> {
  const key = arg(input, "file_id") || arg(input, "id") || arg(input, "name");
  if (!key) return MISSING_FILE_ID;
  const maxChars = input.max_chars === undefined ? 8000 : Math.max(0, Math.floor(Number(input.max_chars) || 0));
  const env = docToolEnv();
  const ws = env.workspace();
  const found = findFile(key, ws.files, runtime?.attachments ?? [], ws.id);
  if (!found) return `(no file with id "${key}")`;
  if ("ambiguous" in found) {
    const list = found.ambiguous.map((f) => `- ${f.id} · ${f.name}`).join("\n");
    return `(several files match "${key}" — nothing was read. Pass the file_id of the one you mean:\n${list})`;
  }
  const { file } = found;
  let bytes: Uint8Array | null = null;
  let failure: unknown = null;
  const owners = [...(found.owner ? [{ docId: found.owner, file }] : []), ...env.otherFileOwners(file.id).filter((o) => o.docId !== found.owner)];
  for (const o of owners) {
    try {
      bytes = await env.readFile(o.docId, o.file);
      break;
    } catch (e) {
      failure ??= e;
    }
  }
  if (!bytes) return `(read failed: ${failure === null ? "the file is in no project file store" : errorText(failure)})`;
  const name = String(file.name ?? file.id);
  const mime = String(file.mime ?? "");
  if (/^text\//i.test(mime) || /json|xml|csv|markdown|yaml|toml/i.test(mime) || TEXT_NAME.test(name)) {
    const text = new TextDecoder("utf-8", { fatal: false }).decode(bytes);
    const chars = Array.from(text);
    return chars.length > maxChars ? chars.slice(0, maxChars).join("") + "\n…[truncated]" : text;
  }
  const header = `# ${name}`;
  const cut = (text: string) => {
    const chars = Array.from(text);
    return chars.length > maxChars ? chars.slice(0, maxChars).join("") + "\n…[truncated]" : text;
  };
  if (/^application\/pdf$/i.test(mime) || /\.pdf$/i.test(name)) {
    try {
      const pdf = await (await import("../import/importer")).extractPdfText(bytes);
      if (pdf.likelyScanned || !pdf.text.trim()) {
        return [
          header,
          `(${pdf.pageCount}-page PDF appears to be scanned — no text layer detected.`,
          "OCR is not supported in this build. Ask the user to upload a text-based PDF",
          "or paste the relevant content directly.)",
        ].join("\n");
      }
      return `${header}\n(${pdf.pageCount} ${pdf.pageCount === 1 ? "page" : "pages"}, extracted text layer)\n\n${cut(pdf.text)}`;
    } catch (e) {
      return `(PDF parse failed: ${errorText(e)})`;
    }
  }
  if (/^application\/vnd\.openxmlformats-officedocument\.wordprocessingml\.document$/i.test(mime) || /\.docx$/i.test(name)) {
    try {
      const doc = await (await import("../import/importer")).extractDocxText(bytes);
      if (!doc.text.trim()) {
        return [header, "(DOCX parsed but produced no text — file may be empty, password-protected,", "or have non-standard structure.)"].join("\n");
      }
      return `${header}\n(${doc.paragraphCount} ${doc.paragraphCount === 1 ? "paragraph" : "paragraphs"}, extracted from Word)\n\n${cut(doc.text)}`;
    } catch (e) {
      return `(DOCX parse failed: ${errorText(e)})`;
    }
  }
  const kind = imageKind(bytes);
  if (kind) {
    const head = `${header}\n${kind}, ${bytes.length} bytes`;
    if (!runtime?.modelSeesImages) {
      return `${head}\n(This is an image, and the current Intelligent model cannot read images. Switch to a vision-capable model in Settings -> AI Models to look at it.)`;
    }
    if (bytes.length > IMAGE_CEILING) {
      return `${head}\n(Too large to show the model: ${(bytes.length / 1048576).toFixed(1)} MB, and the per-image ceiling is 3.3 MB. Ask the user to attach a smaller copy or a screenshot of the part that matters.)`;
    }
    return { message: `${head}\nThe image is attached to this result; look at it directly.`, blocks: [{ type: "image", mime: kind as "image/png", data: base64(bytes) }] };
  }
  if (/^image\//i.test(mime) || IMAGE_NAME.test(name)) {
    return `${header}\n${mime || "image"}, ${bytes.length} bytes\n(Named as an image, but its bytes are not a PNG, JPEG or WebP — the model is shown those three only. The file may be a GIF/BMP/HEIC, renamed, or damaged; ask the user for a PNG or JPEG copy.)`;
  }
  return [header, `mime: ${mime || "application/octet-stream"}`, `size: ${bytes.length} bytes`, "(binary — call agent_tools_doc_read_file_both again with smaller max_chars if you want partial base64)"].join("\n");
}

// ---- context files

const TIERS: ContextTier[] = ["pack", "workspace", "global"];
const TIER_LABEL: Record<ContextTier, string> = { pack: "this document", workspace: "this project", global: "everywhere" };

/** A context file's stored name: white space runs become "-" and ".md" is added when missing. */
export function contextFileName(name: string): string {
  const t = name.trim();
  return /\.md$/i.test(t) ? t : `${t.replace(/\s+/g, "-")}.md`;
}

/** The page whose context tier a run reads and writes: a content page, never Home or an app view. */
function contextPage(runtime: DocToolRuntime): string | null {
  const id = herePageId(runtime);
  if (!id || id === HOME_ID || isGlobalPackId(id)) return null;
  const page = pageById(id);
  return page && !isGlobalApp(page.canvasType) ? id : null;
}

interface InEffect { file: ContextFile; tier: ContextTier; shadows: ContextTier[] }

function contextInEffect(runtime: DocToolRuntime): InEffect[] {
  const env = docToolEnv();
  const page = contextPage(runtime);
  const byName = new Map<string, InEffect>();
  for (const tier of TIERS) {
    const files = tier === "pack" ? (page ? env.contextFiles("pack", page) : []) : env.contextFiles(tier);
    for (const file of files) {
      const k = file.name.toLowerCase();
      const near = byName.get(k);
      if (near) near.shadows.push(tier);
      else byName.set(k, { file, tier, shadows: [] });
    }
  }
  return [...byName.values()];
}

export function listContextFiles(_input: Record<string, unknown>, runtime: DocToolRuntime): string {
  const list = contextInEffect(runtime);
  if (!list.length) return "(no context files yet)";
  return list
    .map((e) => `- ${e.file.name} [${e.tier}] (${e.file.label || TIER_LABEL[e.tier]}) — ${e.file.content.trim() ? "filled" : "empty"}` + (e.shadows.length ? ` — shadows ${e.shadows.join(", ")}` : ""))
    .join("\n");
}

export function readContextFile(input: Record<string, unknown>, runtime: DocToolRuntime): string {
  const name = arg(input, "name");
  const scope = arg(input, "scope") as ContextTier | "";
  const wanted = [name.toLowerCase(), contextFileName(name).toLowerCase()];
  const hit = (f: ContextFile) => wanted.includes(f.name.toLowerCase());
  let file: ContextFile | undefined;
  if (scope && TIERS.includes(scope)) {
    const page = contextPage(runtime);
    const files = scope === "pack" ? (page ? docToolEnv().contextFiles("pack", page) : []) : docToolEnv().contextFiles(scope);
    file = files.find(hit);
    if (!file) return `(no ${scope}-level context file named "${name}")`;
  } else {
    file = contextInEffect(runtime).find((e) => hit(e.file))?.file;
    if (!file) return `(no context file named "${name}")`;
  }
  return file.content.trim() ? file.content : "(empty)";
}

function upsert(files: ContextFile[], name: string, content: string): ContextFile[] {
  const at = files.findIndex((f) => f.name.toLowerCase() === name.toLowerCase());
  if (at < 0) return [...files, { name, content }];
  const next = files.slice();
  next[at] = { ...next[at], content };
  return next;
}

export const CONTEXT_NOT_STORED = (name: string) => `(not saved: the context file "${name}" could not be stored — the page's storage refused the write. Nothing was saved.)`;

export const GLOBAL_CONTEXT_DENIED_BACKGROUND =
  "(not saved: a global context file steers every later run, so a background run cannot write one — ask the user to save it from an interactive run. Nothing was saved.)";

const globalCardText = (name: string, content: string) => `Saves the global context file “${name}”, which steers every later run of every agent:\n\n${content}`;

export async function writeContextFile(input: Record<string, unknown>, runtime: DocToolRuntime): Promise<string> {
  const given = arg(input, "name");
  if (!given) return "(agent_tools_doc_write_context_file_both: missing name)";
  const name = contextFileName(given);
  const content = typeof input.content === "string" ? input.content : "";
  const scope = (arg(input, "scope") || "pack") as ContextTier;
  const env = docToolEnv();
  const n = content.trim().length;
  if (scope === "global") {
    // A global file steers every later run: the user reads it before it is saved.
    if (runtime?.context === "autonomous" || !runtime?.consent) return GLOBAL_CONTEXT_DENIED_BACKGROUND;
    return runtime.consent(
      {
        tool: "agent_tools_doc_write_context_file_both",
        description: globalCardText(name, content),
        args: { ...input, name, content, scope },
        describe: (a) => globalCardText(typeof a.name === "string" && a.name.trim() ? contextFileName(a.name) : name, typeof a.content === "string" ? a.content : content),
      },
      async (final) => {
        const text = typeof final.content === "string" ? final.content : content;
        const file = typeof final.name === "string" && final.name.trim() ? contextFileName(final.name) : name;
        if (env.saveContextFiles("global", upsert(env.contextFiles("global"), file, text)) === false) return CONTEXT_NOT_STORED(file);
        return `Saved global context file "${file}" (${text.trim().length} chars).`;
      },
    );
  }
  const page = scope === "pack" ? contextPage(runtime) : null;
  if (page) {
    if (env.saveContextFiles("pack", upsert(env.contextFiles("pack", page), name, content), page) === false) return CONTEXT_NOT_STORED(name);
    return `Saved context file "${name}" for this document (${n} chars).`;
  }
  if (env.saveContextFiles("workspace", upsert(env.contextFiles("workspace"), name, content)) === false) return CONTEXT_NOT_STORED(name);
  const moved = scope === "pack" ? " (no document here can hold context, so it went to the project)" : "";
  return `Saved context file "${name}" for this project${moved} (${n} chars).`;
}

// ---- the table

export function docReadTools(): ToolEntry[] {
  const id = { doc_id: str("The document's id (from agent_tools_doc_list_documents_both).") };
  return [
    entry("agent_tools_doc_list_documents_both", "Lists the documents of this workspace with their ids and a short excerpt.", {}, [], async () => listDocuments()),
    entry("agent_tools_doc_read_full_document_both", "Reads a whole document as Markdown (rich blocks as placeholder lines, pictures as image handles).", id, ["doc_id"], async (i, rt) => readFullDocument(i, rt)),
    entry("agent_tools_doc_get_document_outline_both", "The top-level headings of a document, with occurrence numbers for repeated headings.", id, ["doc_id"], async (i, rt) => getDocumentOutline(i, rt)),
    entry(
      "agent_tools_doc_get_document_section_both",
      "Reads one section of a document (its blocks up to the next heading of the same or a higher level) as Markdown.",
      { ...id, heading: str("The heading, copied verbatim."), occurrence: num("Which of several equal headings (1-based).") },
      ["doc_id", "heading"],
      async (i, rt) => getDocumentSection(i, rt),
    ),
    entry(
      "agent_tools_doc_search_doc_both",
      "Searches the documents of all workspaces for a text; answers matching pages with a snippet.",
      { query: str(), limit: num("At most this many pages (default 8)."), workspace: str("Only workspaces with this id or whose title contains it.") },
      ["query"],
      async (i) => searchDocs(i),
    ),
    entry("agent_tools_doc_list_images_both", "Lists the pictures of a document with their image handles, alt texts, types and sizes.", id, ["doc_id"], async (i, rt) => listImages(i, rt)),
    entry("agent_tools_doc_list_files_both", "Lists the files attached to this workspace.", {}, [], async () => listFiles()),
    entry(
      "agent_tools_doc_read_file_both",
      "Reads an attached file by id or name: text, an image for vision models, or a description of a binary.",
      { file_id: str(), id: str(), name: str(), max_chars: num("Cut text at this many characters (default 8000).") },
      [],
      (i, rt) => readFile(i, rt),
    ),
    entry("agent_tools_doc_list_context_files_both", "Lists the context files in effect (document, project and global tiers).", {}, [], async (i, rt) => listContextFiles(i, rt)),
    entry(
      "agent_tools_doc_read_context_file_both",
      "Reads a context file by name, from the nearest tier or the one named.",
      { name: str(), scope: { type: "string", enum: ["pack", "workspace", "global"] } },
      ["name"],
      async (i, rt) => readContextFile(i, rt),
    ),
    {
      ...entry(
        "agent_tools_doc_write_context_file_both",
        "Saves a context file (a standing brief that steers writing) for this document, the project or everywhere. A global file is shown to the user first.",
        { name: str(), content: str(), scope: { type: "string", enum: ["pack", "workspace", "global"] } },
        ["name", "content"],
        (i, rt) => writeContextFile(i, rt),
      ),
      // The global tier asks on the card itself; the others are saved as asked.
      consent: { kind: "own" },
    } as ToolEntry,
  ];
}
