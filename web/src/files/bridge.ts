// The local file bridge: every operation over the core's local-file commands,
// each passing the granted folders as the scope the core enforces. Failures
// become one error shape with a code the tools and views can act on.

import { platformHomeDir } from "../commands/app";
import {
  assetScopeSetGranted,
  localFsHashFile,
  localFsHashFiles,
  localFsListDir,
  localFsMkdir,
  localFsMove,
  localFsReadFile,
  localFsShowInFolder,
  localFsOpenFile,
  localFsStat,
  localFsTrash,
  systemCachesList,
  systemCacheTrash,
  type FsScope,
  type LocalFsFileHash,
  type LocalFsEntry,
  type LocalFsStat,
  type SystemCacheEntry,
} from "../commands/files";
import { errorText, ShellUnavailableError } from "../core/shell";
import { scopeRoots, useGrantedFolders } from "./scope";
import { testSeams } from "../core/testSeams";

export type FsErrorCode = "OutOfScope" | "NotFound" | "PermissionDenied" | "IoError" | "NotSupported";

export class FsBridgeError extends Error {
  readonly code: FsErrorCode;
  readonly uri: string;
  constructor(code: FsErrorCode, message: string, uri: string) {
    super(message);
    this.name = "FsBridgeError";
    this.code = code;
    this.uri = uri;
  }
}

export const LIST_LIMIT = 10_000;

/** The code a core error text stands for. */
export function fsErrorCode(message: string): FsErrorCode {
  if (/not in any granted scope/i.test(message)) return "OutOfScope";
  if (/No such file|not found/i.test(message)) return "NotFound";
  if (/Permission denied/i.test(message)) return "PermissionDenied";
  return "IoError";
}

/** A path as a "file://" URI; one that already has a scheme is kept. */
export function toFileUri(path: string): string {
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(path)) return path;
  if (/^[A-Za-z]:[\\/]/.test(path)) return `file:///${path.replace(/\\/g, "/")}`;
  return `file://${path}`;
}

export const uriPath = (uri: string) => (uri.startsWith("file://") ? uri.slice("file://".length) : uri);

let homeCache: Promise<string> | null = null;
/** The home folder (asked of the core once). */
export function homeDir(): Promise<string> {
  homeCache ??= platformHomeDir().catch((e) => {
    homeCache = null;
    throw e;
  });
  return homeCache;
}
/** For tests: a fixed home folder. */
const setHomeDirForTests = (home: string | null) => void (homeCache = home === null ? null : Promise.resolve(home));

/**
 * Keeps the shell's asset scope on the granted folders: now and after every
 * change, so previews can load pictures and PDFs from them by URL. Answers the
 * unsubscribe function.
 */
export function followGrantedFoldersInAssetScope(): () => void {
  let last = "";
  const push = async () => {
    const roots = scopeRoots(await homeDir());
    const key = JSON.stringify(roots);
    if (key === last) return;
    last = key;
    await assetScopeSetGranted(roots);
  };
  const run = () =>
    void push().catch((e) => {
      last = "";
      console.warn(`[local-fs] asset scope not updated: ${errorText(e)}`);
    });
  run();
  return useGrantedFolders.subscribe(run);
}

export async function currentScope(run?: string | null): Promise<FsScope> {
  return { run: run ?? null, scopeRoots: scopeRoots(await homeDir()) };
}

async function call<T>(command: string, uri: string, run: string | null | undefined, body: (scope: FsScope) => Promise<T>): Promise<T> {
  let scope: FsScope;
  try {
    scope = await currentScope(run);
  } catch (e) {
    throw bridgeError(command, uri, e);
  }
  console.info(`[local-fs] invoke ${command} uri=${uri} scope=${JSON.stringify(scope.scopeRoots)}`);
  try {
    return await body(scope);
  } catch (e) {
    throw bridgeError(command, uri, e);
  }
}

function bridgeError(command: string, uri: string, e: unknown): FsBridgeError {
  if (e instanceof FsBridgeError) return e;
  if (e instanceof ShellUnavailableError) return new FsBridgeError("IoError", `${command} needs the Halm desktop app (no shell here)`, uri);
  const message = errorText(e);
  return new FsBridgeError(fsErrorCode(message), message, uri);
}

export interface ListOptions {
  recursive?: boolean;
  limit?: number;
  run?: string | null;
}

/** A folder's entries; the home folder itself lists the granted roots instead. */
export async function listDir(uri: string, o: ListOptions = {}): Promise<LocalFsEntry[]> {
  const home = await homeDir().catch(() => null);
  const path = uriPath(uri).replace(/\/+$/, "");
  if (home !== null && path === home.replace(/\/+$/, "")) {
    const roots = scopeRoots(home);
    const out: LocalFsEntry[] = [];
    const errors: string[] = [];
    for (const r of roots) {
      try {
        out.push(...(await listDir(toFileUri(r), o)));
      } catch (e) {
        errors.push(errorText(e));
      }
    }
    if (roots.length > 0 && errors.length === roots.length)
      throw new FsBridgeError("IoError", `could not read any of your ${roots.length} granted folder(s) — ${errors[0]}`, uri);
    return out;
  }
  return call("local_fs_list_dir", uri, o.run, (s) => localFsListDir(s, uri, o.recursive ?? false, o.limit ?? LIST_LIMIT));
}

export const readFile = (uri: string, encoding: "utf8" | "base64", run?: string | null) =>
  call("local_fs_read_file", uri, run, (s) => localFsReadFile(s, uri, encoding));
export const statFile = (uri: string, run?: string | null): Promise<LocalFsStat & { mtime?: number }> =>
  call("local_fs_stat", uri, run, (s) => localFsStat(s, uri));
export const trashFile = (uri: string, run?: string | null) => call("local_fs_trash", uri, run, (s) => localFsTrash(s, uri));
const hashFile = (uri: string, run?: string | null) => call("local_fs_hash_file", uri, run, (s) => localFsHashFile(s, uri));
/** Many files hashed per call; a file's failure is its own entry's `error`. */
export const hashFiles = (uris: string[], run?: string | null): Promise<LocalFsFileHash[]> =>
  call("local_fs_hash_files", uris[0] ?? "", run, (s) => localFsHashFiles(s, uris));
export const moveFile = (src: string, dst: string, run?: string | null) => call("local_fs_move", src, run, (s) => localFsMove(s, src, dst));
export const makeDir = (uri: string, run?: string | null) => call("local_fs_mkdir", uri, run, (s) => localFsMkdir(s, uri));
export const showInFolder = (uri: string, run?: string | null) => call("local_fs_show_in_folder", uri, run, (s) => localFsShowInFolder(s, uri));
export const openInItsApp = (uri: string, run?: string | null) => call("local_fs_open_file", uri, run, (s) => localFsOpenFile(s, uri));

export const listSystemCaches = (): Promise<SystemCacheEntry[]> => call("system_caches_list", "", null, () => systemCachesList());
export const trashSystemCache = (path: string) => call("system_cache_trash", toFileUri(path), null, () => systemCacheTrash(path));

// What tests may reset or replace here; they take it from ./bridge.test-support.
declare global {
  interface HalmTestSeams {
    "files/bridge": { setHomeDirForTests: typeof setHomeDirForTests; hashFile: typeof hashFile };
  }
}
testSeams("files/bridge", { setHomeDirForTests, hashFile });
