// Local files and the vault: secret files in the data folder, media blobs,
// and scoped local-file access.

import { invoke, shellInvoke } from "../core/shell";

export const readSecretFile = (name: string) => invoke<string | null>("read_secret_file", { name });
export const writeSecretFile = (name: string, contents: string) => invoke<null>("write_secret_file", { name, contents });
export const deleteSecretFile = (name: string) => invoke<null>("delete_secret_file", { name });
export const listSecretFiles = (prefix: string, suffix: string) =>
  invoke<Array<{ name: string; modified_ms: number }>>("list_secret_files", { prefix, suffix });
export const parkSecretFile = (name: string, folder: string) => invoke<boolean>("park_secret_file", { name, folder });

/** Appends one line to the router's trace file in the data folder. */
export const quorinTraceAppend = (line: string) => invoke<null>("quorin_trace_append", { line });

export const mediaBlobsPresent = (hashes: string[]) => invoke<string[]>("media_blobs_present", { hashes });
export const readMediaBlob = (hash: string) => invoke<string>("read_media_blob", { hash });
export const writeMediaBlob = (hash: string, bytesBase64: string) =>
  invoke<boolean>("write_media_blob", { hash, bytesBase64 });

/** Tells the shell which granted folders the asset scheme may serve; answers the folders it kept. */
export const assetScopeSetGranted = (roots: string[]) => invoke<string[]>("asset_scope_set_granted", { roots });

/** Scope of a local-file call: the folders the user granted through a native dialog. */
export interface FsScope {
  run?: string | null;
  scopeRoots: string[];
}
export const localFsWriteFile = (scope: FsScope, uri: string, content: string, encoding: "utf8" | "base64") =>
  invoke<unknown>("local_fs_write_file", { run: scope.run ?? null, scopeRoots: scope.scopeRoots, uri, content, encoding });
export interface LocalFsEntry {
  name: string;
  uri: string;
  kind: "dir" | "file";
  size: number;
  mtime: number;
}
export const localFsListDir = (scope: FsScope, uri: string, recursive = false, limit?: number) =>
  invoke<LocalFsEntry[]>("local_fs_list_dir", { run: scope.run ?? null, scopeRoots: scope.scopeRoots, uri, recursive, ...(limit !== undefined ? { limit } : {}) });
export interface LocalFsStat {
  kind: string;
  size: number;
  [k: string]: unknown;
}
export const localFsStat = (scope: FsScope, uri: string) =>
  invoke<LocalFsStat>("local_fs_stat", { run: scope.run ?? null, scopeRoots: scope.scopeRoots, uri });
export const localFsReadFile = (scope: FsScope, uri: string, encoding: "utf8" | "base64") =>
  invoke<string>("local_fs_read_file", { run: scope.run ?? null, scopeRoots: scope.scopeRoots, uri, encoding });
export const localFsShowInFolder = (scope: FsScope, uri: string) =>
  shellInvoke<null>("local_fs_show_in_folder", { run: scope.run ?? null, scopeRoots: scope.scopeRoots, uri });
/** Opens the file in the application the desktop names for its type. */
export const localFsOpenFile = (scope: FsScope, uri: string) =>
  shellInvoke<null>("local_fs_open_file", { run: scope.run ?? null, scopeRoots: scope.scopeRoots, uri });
export const localFsTrash = (scope: FsScope, uri: string) =>
  shellInvoke<null>("local_fs_trash", { run: scope.run ?? null, scopeRoots: scope.scopeRoots, uri });
/** SHA-256 of a file's bytes, in hex. */
export const localFsHashFile = (scope: FsScope, uri: string) =>
  invoke<string>("local_fs_hash_file", { run: scope.run ?? null, scopeRoots: scope.scopeRoots, uri });
/** SHA-256 of many files in one call: each with its digest or its own error, in the order given. */
export interface LocalFsFileHash {
  uri: string;
  sha256?: string;
  error?: string;
}
export const localFsHashFiles = (scope: FsScope, uris: string[]) =>
  invoke<LocalFsFileHash[]>("local_fs_hash_files", { run: scope.run ?? null, scopeRoots: scope.scopeRoots, uris });
export const localFsMove = (scope: FsScope, src: string, dst: string) =>
  invoke<null>("local_fs_move", { run: scope.run ?? null, scopeRoots: scope.scopeRoots, src, dst });
export const localFsMkdir = (scope: FsScope, uri: string) =>
  invoke<string>("local_fs_mkdir", { run: scope.run ?? null, scopeRoots: scope.scopeRoots, uri });

/** A cache folder the core knows (browsers, package managers, thumbnails …). */
export interface SystemCacheEntry {
  name: string;
  path: string;
  size: number;
  root: string;
  approx: boolean;
}
export const systemCachesList = () => invoke<SystemCacheEntry[]>("system_caches_list", {});
/** Trashes a folder; the core accepts only paths inside a cache folder it knows. */
export const systemCacheTrash = (path: string) => invoke<null>("system_cache_trash", { path });
