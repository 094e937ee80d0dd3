// The file entry the file views and tools share, and the two listings: every
// file of every granted folder (newest first) and one folder (by name).

import type { LocalFsEntry } from "../commands/files";
import { homeDir, listDir, toFileUri, uriPath } from "./bridge";
import { scopeRoots } from "./scope";

export interface FileEntry {
  uri: string;
  name: string;
  /** The URI without "file://". */
  path: string;
  /** Lower case, files only. */
  ext: string;
  kind: "file" | "dir";
  size: number;
  mtime: number;
  scopeRoot: string;
}

export const ALL_FILES_PER_ROOT = 5_000;
export const ONE_FOLDER_LIMIT = 10_000;

/** Folders no one means when they ask for their files. */
const SKIPPED_PARTS = new Set(["node_modules", "__pycache__", "venv", ".venv", "target", "dist", "build"]);

/** True when a part of the path below its root is hidden or a build/dependency folder. */
export function isSkippedPath(path: string, root: string): boolean {
  const r = root.replace(/\/+$/, "");
  const rel = path.startsWith(`${r}/`) ? path.slice(r.length + 1) : path;
  return rel.split("/").some((p) => p.startsWith(".") || SKIPPED_PARTS.has(p));
}

export function extOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export function toEntry(e: LocalFsEntry, scopeRoot: string): FileEntry {
  const path = uriPath(e.uri);
  return {
    uri: e.uri,
    name: e.name,
    path,
    ext: e.kind === "file" ? extOf(e.name) : "",
    kind: e.kind,
    size: e.size,
    mtime: e.mtime,
    scopeRoot,
  };
}

/** The entries of a listing worth showing, as file entries. */
export const entriesOf = (list: readonly LocalFsEntry[], root: string): FileEntry[] =>
  list.map((e) => toEntry(e, root)).filter((e) => !isSkippedPath(e.path, root));

export const rootOf = (path: string, roots: readonly string[]) =>
  roots.filter((r) => path === r || path.startsWith(`${r}/`)).sort((a, b) => b.length - a.length)[0] ?? null;

export interface AllFiles {
  files: FileEntry[];
  /** Granted folders that could not be listed, with why. */
  failed: Array<{ root: string; error: string }>;
}

/** Every file of every granted folder, newest first; a folder that fails is dropped and reported. */
export async function listAllFiles(run?: string | null): Promise<AllFiles> {
  const roots = scopeRoots(await homeDir());
  const files: FileEntry[] = [];
  const failed: AllFiles["failed"] = [];
  for (const root of roots) {
    try {
      const list = await listDir(toFileUri(root), { recursive: true, limit: ALL_FILES_PER_ROOT, run });
      files.push(...entriesOf(list, root).filter((e) => e.kind === "file"));
    } catch (e) {
      failed.push({ root, error: e instanceof Error ? e.message : String(e) });
    }
  }
  if (roots.length > 0 && failed.length === roots.length)
    throw new Error(`could not read any of your ${roots.length} granted folder(s) — ${failed[0]!.error}`);
  files.sort((a, b) => b.mtime - a.mtime);
  return { files, failed };
}

/** One folder's entries (recursive when asked), sorted by name. */
export async function listFolder(path: string, o: { recursive?: boolean; run?: string | null } = {}): Promise<FileEntry[]> {
  const roots = scopeRoots(await homeDir());
  const list = await listDir(toFileUri(path), { recursive: o.recursive, limit: ONE_FOLDER_LIMIT, run: o.run });
  const root = rootOf(path.replace(/\/+$/, ""), roots) ?? path;
  return entriesOf(list, root).sort((a, b) => a.name.localeCompare(b.name));
}
