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

// Files and the history log inside one project folder.
export const projectReadFile = (folderPath: string, relativePath: string) => invoke<string>("project_read_file", { folderPath, relativePath });
export const projectWriteFile = (folderPath: string, relativePath: string, content: string) =>
  invoke<null>("project_write_file", { folderPath, relativePath, content });
export const projectWriteFileBytes = (folderPath: string, relativePath: string, bytes: Uint8Array) =>
  invoke<null>("project_write_file_bytes", { folderPath, relativePath, bytes: Array.from(bytes) });
export const projectHistoryAppend = (folderPath: string, eventJson: string) => invoke<null>("project_history_append", { folderPath, eventJson });
