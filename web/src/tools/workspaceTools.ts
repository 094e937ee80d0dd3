// The agent's workspace and page tools: new, list, open, rename and delete
// workspaces; open, rename, reorder, move, duplicate and delete pages.
// References resolve as the app-wide actions resolve them (current, id,
// ordinal, title).

import type { DispatchRuntime, ToolEntry } from "../agent/tools";
import { PAGE_CURRENT, resolveRef, WORKSPACE_CURRENT, type Titled } from "../actions/targets";
import { docRuntimeOf } from "../doc/tools/runtime";
import { movePageToWorkspace } from "../ops/pageMove";
import { bindRun } from "./runBinding";
import { newWorkspace, removeWorkspace, renameWorkspace, switchWorkspace, workspaceDeleteBlocked } from "../ops/workspaceOps";
import { saveDoc } from "../store/saving";
import { HOME_ID, isGlobalApp, isGlobalPackId, sanitizePackTitle } from "../store/schema";
import { activeWorkspaceId, useWorkspaceIndexStore } from "../store/workspaceIndex";
import {
  addPack,
  commitPack,
  deletePack,
  isPlaceholder,
  movePack,
  navigateTo,
  renamePack,
  setDocChrome,
  setPageSetup,
  useWorkspaceStore,
  type Verdict,
} from "../store/workspaceStore";

const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const quoteList = (c: readonly Titled[]) => c.map((x) => `"${x.title}"`).join(", ");
const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

export const packRefText = {
  ambiguous: (ref: string, c: readonly Titled[]) => `(ambiguous pack "${ref}" — matches: ${quoteList(c)}. Use a more specific title or an ordinal.)`,
  none: (ref: string) => `(no pack in this workspace matches "${ref}")`,
};
export const workspaceRefText = {
  ambiguous: (ref: string, c: readonly Titled[]) => `(ambiguous workspace "${ref}" — matches: ${quoteList(c)}. Use a more specific title or an ordinal.)`,
  none: (ref: string) => `(no workspace matches "${ref}")`,
};

/** The workspace's pages other than home, in order. */
export function pagesOf(): Titled[] {
  const s = useWorkspaceStore.getState();
  return s.items.filter((id) => id !== HOME_ID && s.packs[id]).map((id) => ({ id, title: s.packs[id]!.title || "Untitled" }));
}
const workspaces = (): Titled[] => useWorkspaceIndexStore.getState().workspaces.map((w) => ({ id: w.id, title: w.title }));

export function resolvePack(ref: string): Titled | string {
  const pages = pagesOf();
  const cur = useWorkspaceStore.getState().currentPackId;
  const r = resolveRef(ref || "current", pages, pages.find((p) => p.id === cur) ?? null, PAGE_CURRENT);
  if (r.kind === "one") return r.item;
  return r.kind === "ambiguous" ? packRefText.ambiguous(ref, r.candidates) : packRefText.none(ref);
}

export function resolveWorkspace(ref: string): Titled | string {
  const list = workspaces();
  const cur = activeWorkspaceId();
  const r = resolveRef(ref || "current", list, list.find((w) => w.id === cur) ?? null, WORKSPACE_CURRENT);
  if (r.kind === "one") return r.item;
  return r.kind === "ambiguous" ? workspaceRefText.ambiguous(ref, r.candidates) : workspaceRefText.none(ref);
}

const T = (v: string) => `agent_tools_${v}`;

/** A background run deletes only under a grant, which the gate checks before the tool runs; a run without a gate has none. */
const ungatedDelete = (name: string, rt: DispatchRuntime) =>
  rt.context === "autonomous" && !rt.gate ? `(denied: ${name} is an irreversible delete action and this background run holds no delete grant)` : null;
const obj = (properties: Record<string, { type: string; description?: string; enum?: readonly string[] }>, required?: string[]) => ({
  type: "object" as const,
  properties,
  ...(required ? { required } : {}),
});
const REF = { type: "string", description: 'A title, id, ordinal ("2", "second", "last") or "current".' };

export const DUPLICATE_TEXT = {
  gone: "Can't duplicate — that page is no longer in this workspace.",
  unreadable: "Can't duplicate — that page could not be read from the store (its stored record is not a readable page), so there is nothing to copy.",
  global: (title: string) => `Can't duplicate "${title}" — it is a global surface with exactly one instance.`,
};

/**
 * Copies a page right after itself with its header and footer, page set-up,
 * context files and media; the copy's content lands through the run's own
 * landing, so the run's record holds it like any page it wrote.
 */
async function duplicatePage(ref: string, rt: DispatchRuntime): Promise<string> {
  const p = resolvePack(ref);
  if (typeof p === "string") return p;
  const s = useWorkspaceStore.getState();
  const page = s.packs[p.id];
  if (!page || !s.items.includes(p.id)) return DUPLICATE_TEXT.gone;
  if (isGlobalPackId(p.id) || isGlobalApp(page.canvasType)) return DUPLICATE_TEXT.global(p.title);
  if (isPlaceholder(p.id) || page.content === null || typeof page.content !== "object") return DUPLICATE_TEXT.unreadable;
  const copyTitle = `${page.title || "Untitled"} (copy)`;
  const id = addPack(page.canvasType ?? "doc", rt.runId, undefined, copyTitle);
  if (!useWorkspaceStore.getState().packs[id]) return `(could not duplicate "${p.title}": the copy could not be added)`;
  movePack(id, useWorkspaceStore.getState().items.indexOf(p.id) + 1, rt.runId);
  if (page.docChrome !== undefined) setDocChrome(id, structuredClone(page.docChrome));
  if (page.pageSetup !== undefined) setPageSetup(id, structuredClone(page.pageSetup));
  const ctxFiles = s.packContextFiles[p.id];
  const extra = { ...(page.media ? { media: { ...page.media } } : {}), ...(page.mediaRefs ? { mediaRefs: { ...page.mediaRefs } } : {}) };
  useWorkspaceStore.setState((st) => ({
    packs: { ...st.packs, [id]: { ...st.packs[id]!, ...extra } },
    ...(ctxFiles?.length ? { packContextFiles: { ...st.packContextFiles, [id]: structuredClone(ctxFiles) } } : {}),
  }));
  const content = structuredClone(page.content);
  const doc = docRuntimeOf(rt).doc;
  let verdict: Verdict;
  if (doc) {
    const ctx = await doc.forWrite(id, { duplicateOf: p.id });
    if ("refused" in ctx) {
      deletePack(id, rt.runId);
      return ctx.refused;
    }
    verdict = ctx.land(id, content, { parent: "none", created: true, lease: ctx.lease });
    if (verdict === "landed") ctx.record({ pageId: id, tool: T("pack_duplicate_headless"), op: "duplicate", note: `copy of ${p.id}` });
  } else verdict = commitPack(id, content, "agent-write", { parent: "none", created: true, runId: rt.runId });
  // "noop": the copy's new page already held equal content (a blank page's copy).
  if (verdict !== "landed" && verdict !== "noop") {
    deletePack(id, rt.runId);
    return `(could not duplicate "${p.title}": ${verdict})`;
  }
  return `Duplicated pack "${p.title}" as "${copyTitle}" (doc ${id}).`;
}

export function workspaceToolTable(): ToolEntry[] {
  return [
    {
      def: { name: T("workspace_new_headless"), description: "Starts a new blank workspace with one document and opens it.", inputSchema: obj({ title: { type: "string" } }) },
      dispatch: async (i, rt) => {
        const title = str(i.title) || "Untitled Document";
        await newWorkspace(title);
        const first = pagesOf()[0];
        if (first) {
          navigateTo(first.id);
          bindRun(rt, first.id);
        }
        return `Started a new blank workspace "${title}" (clean state) and opened its first document. Add packs with agent_tools_pack_create_headless.`;
      },
    },
    {
      def: { name: T("workspace_delete_headless"), description: "Deletes a workspace (default: the current one).", inputSchema: obj({ ref: REF }) },
      dispatch: async (i, rt) => {
        const denied = ungatedDelete(T("workspace_delete_headless"), rt);
        if (denied) return denied;
        if (workspaceDeleteBlocked()) return "(refusing to delete the only workspace — create another first)";
        const w = resolveWorkspace(str(i.ref));
        if (typeof w === "string") return w;
        if (!(await removeWorkspace(w.id))) return `(could not delete workspace "${w.title}")`;
        return `Deleted workspace "${w.title}". ${workspaces().length} workspace(s) remain.`;
      },
    },
    {
      def: { name: T("workspace_list_both"), description: "Lists the workspaces.", inputSchema: obj({}) },
      dispatch: () => {
        const list = workspaces();
        const cur = activeWorkspaceId();
        return list.length ? list.map((w, k) => `${k + 1}. ${w.id} · ${w.title}${w.id === cur ? " (current)" : ""}`).join("\n") : "(no workspaces)";
      },
    },
    {
      def: { name: T("workspace_open_headless"), description: "Opens (switches to) a workspace.", inputSchema: obj({ ref: REF }, ["ref"]) },
      dispatch: async (i) => {
        const ref = str(i.ref);
        const exact = workspaces().find((w) => w.id === ref);
        const w = exact ?? resolveWorkspace(ref);
        if (typeof w === "string") return w;
        if (w.id === activeWorkspaceId()) return `Already in workspace "${w.title}".`;
        await switchWorkspace(w.id);
        return `Opened workspace "${w.title}".`;
      },
    },
    {
      def: { name: T("workspace_rename_headless"), description: "Renames the current workspace.", inputSchema: obj({ title: { type: "string" } }, ["title"]) },
      dispatch: async (i) => {
        const title = str(i.title);
        if (!title) return "(give the workspace a title)";
        renameWorkspace(title);
        const ws = activeWorkspaceId();
        if (ws) await saveDoc(ws);
        return `Renamed the workspace to "${title}".`;
      },
    },
    {
      def: { name: T("workspace_current_both"), description: "Names the current workspace.", inputSchema: obj({}) },
      dispatch: () => {
        const id = activeWorkspaceId();
        const w = workspaces().find((x) => x.id === id);
        return w ? `Current workspace: "${w.title}" (id ${w.id}).` : "(no workspace is open)";
      },
    },
    {
      def: { name: T("pack_delete_headless"), description: "Deletes a pack (page) of this workspace (default: the current one).", inputSchema: obj({ ref: REF }) },
      dispatch: (i, rt) => {
        const denied = ungatedDelete(T("pack_delete_headless"), rt);
        if (denied) return denied;
        if (pagesOf().length <= 1) return "(refusing to delete the workspace's only pack — create another first)";
        const p = resolvePack(str(i.ref));
        if (typeof p === "string") return p;
        const v = deletePack(p.id, rt.runId);
        return v === "landed" ? `Deleted pack "${p.title}".` : `(could not delete "${p.title}": ${v})`;
      },
    },
    {
      def: { name: T("pack_rename_headless"), description: "Renames a pack.", inputSchema: obj({ ref: REF, title: { type: "string" } }, ["title"]) },
      dispatch: (i, rt) => {
        const p = resolvePack(str(i.ref));
        if (typeof p === "string") return p;
        const title = sanitizePackTitle(str(i.title));
        if (!title) return "(give the pack a title)";
        const v = renamePack(p.id, title, rt.runId);
        return v === "landed" || v === "noop" ? `Renamed pack "${p.title}" to "${title}".` : `(could not rename "${p.title}": ${v})`;
      },
    },
    {
      def: { name: T("pack_open_headless"), description: "Opens a pack of this workspace.", inputSchema: obj({ ref: REF }, ["ref"]) },
      dispatch: async (i) => {
        const p = resolvePack(str(i.ref));
        if (typeof p === "string") return p;
        navigateTo(p.id);
        await wait(120);
        return `Opened pack "${p.title}".`;
      },
    },
    {
      def: {
        name: T("pack_reorder_headless"),
        description: "Moves a pack one place up or down in the page list.",
        inputSchema: obj({ ref: REF, direction: { type: "string", enum: ["up", "down"] } }, ["ref", "direction"]),
      },
      dispatch: (i, rt) => {
        const p = resolvePack(str(i.ref));
        if (typeof p === "string") return p;
        const dir = str(i.direction) === "up" ? "up" : "down";
        const items = useWorkspaceStore.getState().items;
        const at = items.indexOf(p.id);
        const first = items[0] === HOME_ID ? 1 : 0;
        if (dir === "up" && at <= first) return "(already at the top — not moved)";
        if (dir === "down" && at >= items.length - 1) return "(already at the bottom — not moved)";
        const v = movePack(p.id, at + (dir === "up" ? -1 : 1), rt.runId);
        return v === "landed" ? `Moved pack "${p.title}" ${dir}.` : `(could not move "${p.title}": ${v})`;
      },
    },
    {
      def: {
        name: T("pack_move_headless"),
        description: "Moves a pack (page) with its comments, tags and files to another workspace.",
        inputSchema: obj({ ref: REF, target: { type: "string", description: "The workspace to move it to: a title, id or ordinal." } }, ["target"]),
      },
      dispatch: async (i, rt) => {
        const p = resolvePack(str(i.ref));
        if (typeof p === "string") return p;
        const target = str(i.target);
        const w = workspaces().find((x) => x.id === target) ?? resolveWorkspace(target);
        if (typeof w === "string") return w;
        const from = activeWorkspaceId();
        if (!from || w.id === from) return `("${p.title}" is already in this workspace)`;
        const r = await movePageToWorkspace(from, p.id, w.id, rt.runId ?? "agent");
        return r.ok ? `Moved pack "${p.title}" to workspace "${w.title}".` : `(could not move "${p.title}": ${r.reason})`;
      },
    },
    {
      def: { name: T("pack_duplicate_headless"), description: "Copies a pack right after itself as \"<title> (copy)\".", inputSchema: obj({ ref: REF }) },
      dispatch: (i, rt) => duplicatePage(str(i.ref), rt),
    },
  ];
}
