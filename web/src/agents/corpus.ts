// An agent's corpus: the user's files that ground its answers. The bot folder
// records the binding; the core indexes the text files; PDFs are read here
// with the document importer's PDF reader and stored as document chunks under
// the agent's own prefix.

import { platformHomeDir } from "../commands/app";
import { agentClearCorpus, agentIndexCorpus, agentListCorpusPdfs, agentReadFileBytes, botCorpusPath, botFolderExists, botScaffold, botSetCorpus } from "../commands/agent";
import { docsAddChunk } from "../commands/search";
import { errorText, isShell } from "../core/shell";
import { agentById, recordCorpusIndex, setCorpus, type Agent, type AgentCorpus } from "./store";

export const PDF_CHUNK_MIN_CHARS = 2000;

export const corpusPrefixFor = (agentId: string) => `agent:${agentId}:`;

function requireShell(op: string): void {
  if (!isShell()) throw new Error(`agentCorpus.${op}: requires the Halm desktop app`);
}

function requireAgent(op: string, agentId: string): Agent {
  const a = agentById(agentId);
  if (!a) throw new Error(`agentCorpus.${op}: no agent ${agentId}`);
  return a;
}

/** "~" and "~/…" stand for the home folder; the core takes only full paths. */
export async function expandHome(path: string): Promise<string> {
  const p = path.trim();
  if (p !== "~" && !p.startsWith("~/")) return p;
  const home = (await platformHomeDir()).replace(/\/+$/, "");
  return p === "~" ? home : `${home}${p.slice(1)}`;
}

/** The bot folder of an agent, scaffolded from the agent when it is missing. */
export async function ensureBotFolder(a: Agent, corpus: AgentCorpus = a.corpus ?? { mode: "none" }): Promise<void> {
  if (await botFolderExists(a.id)) return;
  await botScaffold({
    botId: a.id,
    name: a.name,
    instructions: a.instructions,
    corpusMode: corpus.mode,
    corpusSource: corpus.mode === "linked" ? corpus.source ?? null : null,
    welcomeMessage: a.welcomeMessage ?? null,
    suggestedQuestions: a.suggestedQuestions ?? null,
    exposeMcp: a.exposeMcp ?? null,
  });
}

/**
 * Binds a corpus: a linked folder of the user's, or "owned" (a copy of the
 * source inside the bot folder). Nothing is indexed here.
 */
export async function attachAgentCorpus(agentId: string, corpus: { mode: "linked" | "owned"; source?: string }): Promise<AgentCorpus> {
  requireShell("attach");
  const a = requireAgent("attach", agentId);
  const source = corpus.source ? await expandHome(corpus.source) : undefined;
  if (corpus.mode === "linked" && !source) throw new Error("agentCorpus.attach: a linked corpus needs a folder");
  const next: AgentCorpus = { mode: corpus.mode, ...(source ? { source } : {}) };
  await ensureBotFolder(a, next);
  await botSetCorpus(a.id, { mode: next.mode, source: next.source ?? null });
  setCorpus(a.id, next);
  return next;
}

/** Drops the corpus chunks and records mode "none"; answers how many chunks went. */
export async function detachAgentCorpus(agentId: string): Promise<number> {
  requireShell("detach");
  const a = requireAgent("detach", agentId);
  const dropped = await agentClearCorpus(a.id);
  if (await botFolderExists(a.id)) await botSetCorpus(a.id, { mode: "none", source: null });
  setCorpus(a.id, { mode: "none" });
  return dropped;
}

/** The folder to index: the linked source, or the bot's corpus folder for "owned"; null without a corpus. */
export async function resolveCorpusFolder(agentId: string): Promise<string | null> {
  requireShell("resolveCorpusFolder");
  const c = requireAgent("resolveCorpusFolder", agentId).corpus;
  if (!c || c.mode === "none") return null;
  if (c.mode === "linked") return c.source ? await expandHome(c.source) : null;
  const folder = await botCorpusPath(agentId, c.mode, c.source ?? null);
  return folder || null;
}

export function describeCorpus(a: Pick<Agent, "corpus">): string {
  const c = a.corpus;
  if (!c || c.mode === "none") return "No corpus attached";
  if (c.mode === "owned") return "Self-contained (in bot folder)";
  return c.source?.trim() ? c.source : "(linked source missing)";
}

export interface PdfChunk {
  text: string;
  start: number;
  end: number;
}

/**
 * Splits text at blank lines and joins paragraphs (with a blank line) until a
 * chunk holds at least `min` characters; each chunk keeps the range of the
 * text it came from. The last chunk may be shorter.
 */
export function chunkAtBlankLines(text: string, min = PDF_CHUNK_MIN_CHARS): PdfChunk[] {
  const paras: PdfChunk[] = [];
  const re = /\n[ \t]*\n+/g;
  let from = 0;
  const push = (start: number, end: number) => {
    const raw = text.slice(start, end);
    const lead = raw.length - raw.trimStart().length;
    const t = raw.trim();
    if (t) paras.push({ text: t, start: start + lead, end: start + lead + t.length });
  };
  for (let m = re.exec(text); m; m = re.exec(text)) {
    push(from, m.index);
    from = m.index + m[0].length;
  }
  push(from, text.length);
  const out: PdfChunk[] = [];
  let cur: PdfChunk | null = null;
  for (const p of paras) {
    cur = cur ? { text: `${cur.text}\n\n${p.text}`, start: cur.start, end: p.end } : { ...p };
    if (cur.text.length >= min) {
      out.push(cur);
      cur = null;
    }
  }
  if (cur) out.push(cur);
  return out;
}

export interface CorpusIndexOutcome {
  filesIndexed: number;
  chunksWritten: number;
  textChunks: number;
  pdfChunks: number;
  skipped: string[];
}

export type PdfReader = (bytes: Uint8Array) => Promise<{ text: string; likelyScanned: boolean }>;

const joinPath = (folder: string, rel: string) => `${folder.replace(/\/+$/, "")}/${rel}`;

/** The PDF pass over a folder already text-indexed for the agent. */
export async function indexCorpusPdfs(agentId: string, folder: string, readPdf: PdfReader = async (b) => (await import("../doc/import/importer")).extractPdfText(b)): Promise<{ files: number; chunks: number; skipped: string[] }> {
  const out = { files: 0, chunks: 0, skipped: [] as string[] };
  let pdfs: string[];
  try {
    pdfs = await agentListCorpusPdfs(folder);
  } catch (e) {
    out.skipped.push(`PDF pass failed: ${errorText(e)}`);
    return out;
  }
  const prefix = corpusPrefixFor(agentId);
  for (const rel of pdfs) {
    try {
      const bytes = new Uint8Array(await agentReadFileBytes(joinPath(folder, rel)));
      const pdf = await readPdf(bytes);
      if (pdf.likelyScanned || !pdf.text.trim()) {
        out.skipped.push(`${rel} — looks scanned (no extractable text)`);
        continue;
      }
      const chunks = chunkAtBlankLines(pdf.text);
      for (let i = 0; i < chunks.length; i++) {
        await docsAddChunk({ doc_id: `${prefix}${rel}`, chunk_idx: i, text: chunks[i].text, range_start: chunks[i].start, range_end: chunks[i].end });
      }
      out.files += 1;
      out.chunks += chunks.length;
    } catch (e) {
      out.skipped.push(`${rel} — ${errorText(e)}`);
    }
  }
  return out;
}

/** Indexes the agent's corpus (text files, then PDFs) and records the chunk count. */
export async function indexAgentCorpus(agentId: string, o: { readPdf?: PdfReader } = {}): Promise<CorpusIndexOutcome> {
  requireShell("index");
  const folder = await resolveCorpusFolder(agentId);
  if (!folder) throw new Error("agentCorpus.index: no corpus attached");
  const text = await agentIndexCorpus(agentId, folder);
  const pdf = await indexCorpusPdfs(agentId, folder, o.readPdf);
  const total = text.chunks_written + pdf.chunks;
  recordCorpusIndex(agentId, total);
  return {
    filesIndexed: text.files_indexed + pdf.files,
    chunksWritten: total,
    textChunks: text.chunks_written,
    pdfChunks: pdf.chunks,
    skipped: [...text.skipped, ...pdf.skipped],
  };
}

/** "<n> files, <m> chunks (<t> text + <p> PDF)" with the skipped count. */
export function indexSummary(r: CorpusIndexOutcome): string {
  return (
    `Indexed ${r.filesIndexed} file${r.filesIndexed === 1 ? "" : "s"}, ${r.chunksWritten} chunk${r.chunksWritten === 1 ? "" : "s"} (${r.textChunks} text + ${r.pdfChunks} PDF)` +
    (r.skipped.length ? `; skipped ${r.skipped.length}` : "")
  );
}
