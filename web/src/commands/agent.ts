// Agent tools and bots: the audited photo tools, agent corpora, and bot
// folders with their bundles. Audited tools record the agent id as given; a
// text query is logged by its length only.
import { shellInvoke as invoke } from "../core/shell";
import type { ListFilter, PhotoRow } from "./photos";

export interface CorpusIndexStats {
  agent_id: string;
  files_indexed: number;
  chunks_written: number;
  /** "<relative path> — <reason>" for every file or folder that failed. */
  skipped: string[];
}

export type CorpusMode = "owned" | "linked" | "none";

export interface ScaffoldSpec {
  botId: string;
  name: string;
  instructions: string;
  corpusMode: CorpusMode | string;
  corpusSource?: string | null;
  welcomeMessage?: string | null;
  suggestedQuestions?: string[] | null;
  exposeMcp?: boolean | null;
}

export interface CorpusSpec {
  mode: CorpusMode | string;
  source?: string | null;
}

export interface ScaffoldResult {
  botId: string;
  folderPath: string;
  filesCopied: number;
}

export interface SetCorpusResult {
  botId: string;
  folderPath: string;
  filesCleared: number;
  filesCopied: number;
}

export interface BotPackResult {
  /** The gzip-compressed tar bundle in standard Base64. */
  bundleB64: string;
  bundleBytes: number;
  filesPacked: number;
  corpusFiles: number;
}

export interface BotUnpackResult {
  botId: string;
  folderPath: string;
  filesExtracted: number;
}

// ---- audit log and audited tools

/** At most 200 photos (50 without a limit). */
export function agentSearchPhotos(agentId: string, filter: ListFilter): Promise<PhotoRow[]> {
  return invoke<PhotoRow[]>("agent_search_photos", { agentId, filter });
}
export function agentSearchPhotosText(agentId: string, query: string, k: number): Promise<PhotoRow[]> {
  return invoke<PhotoRow[]>("agent_search_photos_text", { agentId, query, k });
}
export function agentGetPhoto(agentId: string, id: number): Promise<PhotoRow | null> {
  return invoke<PhotoRow | null>("agent_get_photo", { agentId, id });
}

// ---- agent corpora

/** Replaces the agent's corpus chunks with those of the folder's text files. */
export function agentIndexCorpus(agentId: string, folder: string): Promise<CorpusIndexStats> {
  return invoke<CorpusIndexStats>("agent_index_corpus", { agentId, folder });
}
/** Answers the number of chunks dropped. */
export function agentClearCorpus(agentId: string): Promise<number> {
  return invoke<number>("agent_clear_corpus", { agentId });
}
/** PDF files below the folder, as paths relative to it. */
export function agentListCorpusPdfs(folder: string): Promise<string[]> {
  return invoke<string[]>("agent_list_corpus_pdfs", { folder });
}
/** The bytes of a corpus file below a folder indexed or listed before, or below the bot folders. */
export function agentReadFileBytes(path: string): Promise<number[]> {
  return invoke<number[]>("agent_read_file_bytes", { path });
}

// ---- bot folders and bundles

export function botScaffold(spec: ScaffoldSpec): Promise<ScaffoldResult> {
  return invoke<ScaffoldResult>("bot_scaffold", { spec });
}
/** Empties the bot's corpus folder and, for "owned", fills it from the source. */
export function botSetCorpus(botId: string, corpus: CorpusSpec): Promise<SetCorpusResult> {
  return invoke<SetCorpusResult>("bot_set_corpus", { botId, corpus });
}
/** The folder to index: the source for "linked", "" for "none", else the bot's corpus folder. */
export function botCorpusPath(botId: string, corpusMode: string, corpusSource?: string | null): Promise<string> {
  return invoke<string>("bot_corpus_path", { botId, corpusMode, corpusSource: corpusSource ?? null });
}
export function botFolderExists(botId: string): Promise<boolean> {
  return invoke<boolean>("bot_folder_exists", { botId });
}
export function botPack(botId: string, corpus: CorpusSpec): Promise<BotPackResult> {
  return invoke<BotPackResult>("bot_pack", { botId, corpus });
}
/** Installs a bundle as a new bot; an id already in use is refused. */
export function botUnpack(botId: string, bundleB64: string): Promise<BotUnpackResult> {
  return invoke<BotUnpackResult>("bot_unpack", { botId, bundleB64 });
}
