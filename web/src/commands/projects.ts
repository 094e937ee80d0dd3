// Project file stores of workspaces (attached files by document id).

import { invoke } from "../core/shell";

export const projectFileWrite = (docId: string, fileId: string, ext: string, bytes: number[]) =>
  invoke<null>("project_file_write", { docId, fileId, ext, bytes });
export const projectFileRead = (docId: string, fileId: string, ext: string) =>
  invoke<number[]>("project_file_read", { docId, fileId, ext });
export const projectFileDelete = (docId: string, fileId: string, ext: string) =>
  invoke<null>("project_file_delete", { docId, fileId, ext });

// ---- pandoc (the core runs it sandboxed, converting to GitHub Markdown)
export interface ToolStatus {
  available: boolean;
  version: string | null;
}
export const pandocStatus = () => invoke<ToolStatus>("pandoc_status");
/** Converts a file's bytes to Markdown; `fromFormat` overrides what the extension says. */
export const pandocImportBytes = (contentBase64: string, ext: string, fromFormat?: string) =>
  invoke<string>("pandoc_import_bytes", fromFormat ? { contentBase64, ext, fromFormat } : { contentBase64, ext });
