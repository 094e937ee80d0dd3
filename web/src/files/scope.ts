// The granted folders: the only folders the file bridge, the file views and the
// agent's file tools may reach. Only the settings page changes them; no tool
// argument ever reaches this list. Roots are kept as written ("~/Documents")
// and expanded against the home folder when used.

import { dialogOpen } from "../commands/plugins";
import { createPersistedStore } from "../core/storage/persisted";
import { isInside, normalizePath } from "../doc/agent/scope";

export const SCOPE_STORE = "halm:local-fs-scope";
export const DEFAULT_ROOTS: readonly string[] = ["~/Documents", "~/Desktop", "~/Downloads", "~/Notes"];
/** The folder the first version granted by itself; version 2 drops it. */
const OLD_APP_FOLDER = "~/Documents/Halm";
/** Texts that would grant the whole disk or the home folder itself. */
const TOO_BROAD = new Set(["", "/", "~", "~/", "$HOME"]);

interface ScopeState {
  roots: string[];
}

const clean = (r: string) => (r.length > 1 ? r.replace(/\/+$/, "") : r);

/** The list after adding a folder: too-broad texts and duplicates change nothing. */
export function addRoot(roots: readonly string[], folder: string): string[] {
  const f = folder.trim();
  if (TOO_BROAD.has(f) || TOO_BROAD.has(clean(f))) return [...roots];
  const c = clean(f);
  if (roots.some((r) => clean(r) === c)) return [...roots];
  return [...roots, c];
}

/** A stored value of an older version as version 2. */
export function migrateScope(state: unknown, _from: number): ScopeState {
  const old = state && typeof state === "object" && Array.isArray((state as { roots?: unknown }).roots) ? ((state as { roots: unknown[] }).roots) : [];
  let roots = [...DEFAULT_ROOTS];
  for (const r of old) if (typeof r === "string" && clean(r.trim()) !== OLD_APP_FOLDER) roots = addRoot(roots, r);
  return { roots };
}

export const useGrantedFolders = createPersistedStore<ScopeState>({
  name: SCOPE_STORE,
  version: 2,
  defaults: { roots: [...DEFAULT_ROOTS] },
  migrate: migrateScope,
});

export const grantedFolders = (): string[] => [...useGrantedFolders.getState().roots];
export const grantFolder = (folder: string) => useGrantedFolders.setState((s) => ({ roots: addRoot(s.roots, folder) }));
export const removeGrantedFolder = (folder: string) => useGrantedFolders.setState((s) => ({ roots: s.roots.filter((r) => r !== folder) }));
export const resetGrantedFolders = () => useGrantedFolders.setState({ roots: [...DEFAULT_ROOTS] });

export const CHOOSE_FOLDER_TITLE = "Choose a folder to grant";

/** The system's folder chooser; the folder the user picks joins the granted ones. Answers it, or null when cancelled. */
export async function chooseFolderToGrant(): Promise<string | null> {
  const picked = await dialogOpen({ directory: true, multiple: false, title: CHOOSE_FOLDER_TITLE });
  const path = Array.isArray(picked) ? picked[0] : picked;
  if (!path) return null;
  grantFolder(path);
  return path;
}

/** A root as an absolute path ("~/x" and "$HOME/x" under the home folder). */
export function expandRoot(root: string, home: string): string {
  const h = clean(home);
  if (root === "~" || root === "$HOME") return h;
  if (root.startsWith("~/")) return `${h}/${root.slice(2)}`;
  if (root.startsWith("$HOME/")) return `${h}/${root.slice(6)}`;
  return root;
}

/**
 * The granted folders as absolute paths, "." and ".." resolved. The home
 * folder is never one, nor a folder holding it ("~/..", "/home"): either
 * would grant the whole home folder.
 */
export function scopeRoots(home: string, roots: readonly string[] = grantedFolders()): string[] {
  const h = normalizePath(home);
  const out: string[] = [];
  for (const r of roots) {
    const p = normalizePath(expandRoot(r.trim(), home));
    if (!p || !h || p === "/" || isInside(h, p) || out.includes(p)) continue;
    out.push(p);
  }
  return out;
}
