// The folders an agent may export into or import from: Downloads, Desktop and
// Documents in the home folder, plus the folders the user granted in Settings → Storage.
// Paths are compared segment by segment, after resolving "." and "..".

import { platformHomeDir } from "../../commands/app";

export interface AgentFsScope {
  home: string;
  /** Granted folders (absolute paths). */
  granted: string[];
}

// The granted folders come from the files feature's one store, which plugs itself in at start-up;
// until then only the three home folders are open.
let source: () => Promise<AgentFsScope> = async () => ({ home: await platformHomeDir(), granted: [] });

/** Replaces where the scope comes from (the file tools' grants, or a test). */
export function setAgentFsScope(f: () => Promise<AgentFsScope>): void {
  source = f;
}
export const agentFsScope = () => source();

/** An absolute path with "." and ".." resolved; null when it is not absolute or holds a NUL. */
export function normalizePath(p: string): string | null {
  if (!p.startsWith("/") || p.includes("\0")) return null;
  const out: string[] = [];
  for (const seg of p.split("/")) {
    if (seg === "" || seg === ".") continue;
    if (seg === "..") out.pop();
    else out.push(seg);
  }
  return `/${out.join("/")}`;
}

export const isInside = (path: string, root: string): boolean => {
  const p = normalizePath(path);
  const r = normalizePath(root);
  return !!p && !!r && (p === r || p.startsWith(r === "/" ? "/" : `${r}/`));
};

export const defaultFolders = (home: string) => ({
  downloads: `${home.replace(/\/+$/, "")}/Downloads`,
  desktop: `${home.replace(/\/+$/, "")}/Desktop`,
  documents: `${home.replace(/\/+$/, "")}/Documents`,
});

/** Every folder an agent may read or write in. */
export function allowedRoots(s: AgentFsScope): string[] {
  const d = defaultFolders(s.home);
  return [d.downloads, d.desktop, d.documents, ...s.granted];
}
