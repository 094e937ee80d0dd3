// What more than one family of app-wide actions leans on, kept here so the
// families never import one another: the effect kinds they declare, reading a
// match's arguments, the pages, frame and workspaces as the host bridge reports
// them, and the browser canvas's navigation hook.

import { ask, fail, type Outcome } from "../core/actionBus";
import type { Effect } from "../router";
import { callHost, type PageInfo, type WorkspaceInfo } from "./hostBridge";
import { WORKSPACE_CURRENT, listCandidates, resolveRef } from "./targets";

export const READ: Effect[] = [{ kind: "read", reversibility: "free" }];
export const WRITE: Effect[] = [{ kind: "write", reversibility: "undo_within_s" }];
export const DESTRUCTIVE: Effect[] = [{ kind: "delete", reversibility: "destructive" }];

export const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
export const arg =
  (...names: string[]) =>
  (m: RegExpMatchArray) =>
    Object.fromEntries(names.map((n, i) => [n, m[i + 1]?.trim() ?? ""]).filter(([, v]) => v !== ""));

/** Whether the outcome of a host call says the shell did it. */
export const done = (r: unknown) => r !== false;
export const notWired = (what: string): Outcome => fail(`${what} is not available here.`);

/** Asked by every action whose question lists what several matches could be. */
export const whichOne = (c: Array<{ title: string }>) => `Which one? ${listCandidates(c as never)} — say the number.`;

export function frameOrNull() {
  const f = callHost("currentFrame");
  return f === false ? null : f;
}

export function currentPage(pages: PageInfo[]): PageInfo | null {
  const f = frameOrNull();
  return (f?.pageId ? pages.find((p) => p.id === f.pageId) : undefined) ?? pages[0] ?? null;
}

export function pagesOrNull(): PageInfo[] | null {
  const p = callHost("pages");
  return p === false ? null : p;
}

export function workspaces(): { all: WorkspaceInfo[]; current: WorkspaceInfo | null } {
  const all = callHost("workspaces");
  const current = callHost("currentWorkspace");
  return { all: all === false ? [] : all, current: current === false ? null : current };
}

export const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? "" : "s"}`;

export function resolveWorkspace(ref: string): { ws: WorkspaceInfo } | { out: Outcome } {
  const { all, current } = workspaces();
  const r = resolveRef(ref, all, current, WORKSPACE_CURRENT);
  if (r.kind === "ambiguous") return { out: ask(whichOne(r.candidates)) };
  if (r.kind === "none") return { out: ask(`No workspace matches “${ref}”. Say “list workspaces” to see them.`) };
  return { ws: r.item };
}

/** The navigation a mounted browser canvas hangs on the global object; links and /goto try it first. */
export type BrowserNavigate = (target: string, how: "goto" | "find") => boolean;
