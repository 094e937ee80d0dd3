// Knowledge documents: files attached when an agent is created, read once as
// text and handed to every run of the agent. Bounded per agent and in all,
// since every run carries them in its prompt.

import { docToolEnv, type FileRecord } from "../doc/tools/env";
import { errorText } from "../core/shell";
import { knowledgeFor, setAgentKnowledge, useAgentStore, type KnowledgeFile } from "./store";

export const KNOWLEDGE_MAX_DOCS = 8;
export const KNOWLEDGE_AGENT_BYTES = 1024 * 1024;
export const KNOWLEDGE_TOTAL_BYTES = 4 * 1024 * 1024;

export const NOT_TEXT = "not a text document";
export const NO_TEXT = "could not extract text";
export const OVER_COUNT = "over the 8-document knowledge limit";
export const OVER_AGENT = "over the 1 MB knowledge budget";
export const OVER_TOTAL = "over the shared 4 MB knowledge budget";

/** A candidate document: its text, or null with the reason it has none. */
export interface KnowledgeCandidate {
  name: string;
  text: string | null;
  reason?: string;
}

const bytesOf = (text: string) => new TextEncoder().encode(text).length;

function sharedBytes(exceptAgent: string): number {
  let n = 0;
  for (const [id, files] of Object.entries(useAgentStore.getState().knowledgeByAgent)) {
    if (id !== exceptAgent) for (const f of files) n += bytesOf(f.text);
  }
  return n;
}

/** Adds the documents that fit to the agent's knowledge; the others are listed "<name> — <reason>". */
export function admitKnowledge(agentId: string, docs: readonly KnowledgeCandidate[]): { kept: KnowledgeFile[]; skipped: string[] } {
  const kept = [...knowledgeFor(agentId)];
  let own = kept.reduce((n, f) => n + bytesOf(f.text), 0);
  let shared = sharedBytes(agentId) + own;
  const added: KnowledgeFile[] = [];
  const skipped: string[] = [];
  for (const d of docs) {
    const text = d.text?.trim() ? d.text : null;
    if (text === null) {
      skipped.push(`${d.name} — ${d.reason ?? NO_TEXT}`);
      continue;
    }
    const size = bytesOf(text);
    const why = kept.length >= KNOWLEDGE_MAX_DOCS ? OVER_COUNT : own + size > KNOWLEDGE_AGENT_BYTES ? OVER_AGENT : shared + size > KNOWLEDGE_TOTAL_BYTES ? OVER_TOTAL : null;
    if (why) {
      skipped.push(`${d.name} — ${why}`);
      continue;
    }
    const f = { name: d.name, text };
    kept.push(f);
    added.push(f);
    own += size;
    shared += size;
  }
  setAgentKnowledge(agentId, kept);
  return { kept: added, skipped };
}

const TEXT_NAME = /\.(md|markdown|txt|json|csv|tsv|xml|ya?ml|toml|log|html?)$/i;

/** The text of one attached file: text files as UTF-8, Word and PDF through the importer's readers. */
export async function attachmentText(file: FileRecord, read: (f: FileRecord) => Promise<Uint8Array>): Promise<KnowledgeCandidate> {
  const name = String(file.name ?? file.id);
  const mime = String(file.mime ?? "");
  const isText = /^text\//i.test(mime) || /json|xml|csv|markdown|yaml|toml/i.test(mime) || TEXT_NAME.test(name);
  const isPdf = /^application\/pdf$/i.test(mime) || /\.pdf$/i.test(name);
  const isDocx = /wordprocessingml/i.test(mime) || /\.docx$/i.test(name);
  if (!isText && !isPdf && !isDocx) return { name, text: null, reason: NOT_TEXT };
  try {
    const bytes = await read(file);
    if (isText) return { name, text: new TextDecoder().decode(bytes) };
    const importer = await import("../doc/import/importer");
    const text = isPdf ? (await importer.extractPdfText(bytes)).text : (await importer.extractDocxText(bytes)).text;
    return { name, text: text.trim() ? text : null, reason: NO_TEXT };
  } catch (e) {
    console.warn(`[agents] knowledge document ${name} unreadable:`, errorText(e));
    return { name, text: null, reason: NO_TEXT };
  }
}

function readAttached(file: FileRecord): Promise<Uint8Array> {
  const env = docToolEnv();
  const owner = file.docId ?? env.workspace().id;
  if (!owner) return Promise.reject(new Error("the file is in no workspace"));
  return env.readFile(owner, file);
}

/** The prompt's attachments as the agent's knowledge; answers the note for the create answer ("" without attachments). */
export async function knowledgeFromAttachments(agentId: string, attachments: unknown, read: (f: FileRecord) => Promise<Uint8Array> = readAttached): Promise<string> {
  const files = Array.isArray(attachments) ? attachments.filter((f): f is FileRecord => !!f && typeof f === "object" && typeof (f as FileRecord).id === "string") : [];
  if (!files.length) return "";
  const docs: KnowledgeCandidate[] = [];
  for (const f of files) docs.push(await attachmentText(f, read));
  const { kept, skipped } = admitKnowledge(agentId, docs);
  return (
    (kept.length ? `, with ${kept.length} knowledge document${kept.length === 1 ? "" : "s"} (${kept.map((k) => k.name).join(", ")})` : "") +
    (skipped.length ? `; skipped: ${skipped.join("; ")}` : "")
  );
}
