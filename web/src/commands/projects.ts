// Project file stores of workspaces (attached files by document id).

import { invoke } from "../core/shell";

export const projectFileWrite = (docId: string, fileId: string, ext: string, bytes: number[]) =>
  invoke<null>("project_file_write", { docId, fileId, ext, bytes });
export const projectFileRead = (docId: string, fileId: string, ext: string) =>
  invoke<number[]>("project_file_read", { docId, fileId, ext });
export const projectFileDelete = (docId: string, fileId: string, ext: string) =>
  invoke<null>("project_file_delete", { docId, fileId, ext });
