// The aim of a delete that addresses a whole page of the workspace: the page
// is found by id (or by an unambiguous title), frozen with a hash of what it
// holds, and must be found unchanged when the delete finally runs.

import { PAGE_CURRENT, resolveRef, WORKSPACE_CURRENT } from "../../actions/targets";
import { activeWorkspaceId, workspaceEntry, useWorkspaceIndexStore } from "../../store/workspaceIndex";
import { useWorkspaceStore } from "../../store/workspaceStore";
import type { StagedTarget } from "./gate";
import { canonicalJson, hash53 } from "./ledger";
import { registerStagedDelete, type StagedResolver } from "./staged";

const ID_KEYS = ["doc_id", "doc", "page_id", "pack_id", "id"];
const TITLE_KEYS = ["title", "name"];

function refKey(input: Record<string, unknown>): string | null {
  return ID_KEYS.find((k) => typeof input[k] === "string" && (input[k] as string).trim()) ?? null;
}

interface PageView {
  id: string;
  title: string;
  canvasType: string;
  content: unknown;
}

function pages(): PageView[] {
  const s = useWorkspaceStore.getState();
  const out: PageView[] = [];
  for (const id of s.items) {
    const p = s.packs[id];
    if (p && p.canvasType !== "home") out.push({ id: p.id, title: p.title, canvasType: p.canvasType ?? "doc", content: p.content });
  }
  return out;
}

/**
 * The page and workspace tools name their target by `ref` (default "current"):
 * a title, an id, an ordinal or "current", resolved as the tools resolve it.
 * Answers undefined when the input names its target another way.
 */
function byToolRef<T extends { id: string; title: string }>(input: Record<string, unknown>, keys: readonly string[], all: T[], current: T | null, currentWord: RegExp): T | null | undefined {
  if (keys.some((k) => typeof input[k] === "string" && (input[k] as string).trim())) return undefined;
  const ref = typeof input.ref === "string" ? input.ref.trim() : "";
  const r = resolveRef(ref || "current", all.map((x) => ({ ...x, title: x.title || "Untitled" })), current, currentWord);
  return r.kind === "one" ? all.find((x) => x.id === r.item.id)! : null;
}

function findPage(input: Record<string, unknown>): PageView | null {
  const all = pages();
  const s = useWorkspaceStore.getState();
  const viaRef = byToolRef(input, [...ID_KEYS, ...TITLE_KEYS], all, all.find((p) => p.id === s.currentPackId) ?? null, PAGE_CURRENT);
  if (viaRef !== undefined) return viaRef;
  const key = refKey(input);
  if (key) {
    const id = (input[key] as string).trim();
    const byId = all.find((p) => p.id === id);
    if (byId) return byId;
  }
  const title = [...(key ? [key] : []), ...TITLE_KEYS].map((k) => input[k]).find((v): v is string => typeof v === "string" && !!v.trim());
  if (!title) return null;
  const want = title.trim().toLowerCase();
  const named = all.filter((p) => p.title.trim().toLowerCase() === want);
  return named.length === 1 ? named[0]! : null;
}

const imageOf = (p: PageView) => hash53(canonicalJson({ title: p.title, canvasType: p.canvasType, content: p.content ?? null })).toString(36);

export const pageDeleteResolver: StagedResolver = {
  site: "page",
  refOf: (input) => {
    const key = refKey(input) ?? TITLE_KEYS.find((k) => typeof input[k] === "string") ?? (typeof input.ref === "string" ? "ref" : null);
    return key ? `"${String(input[key])}"` : "the current page";
  },
  async resolve(input): Promise<StagedTarget | null> {
    const p = findPage(input);
    if (!p) return null;
    return { site: "page", target: { pageId: p.id, title: p.title }, preImage: imageOf(p), summary: `the ${p.canvasType} page on “${p.title}”` };
  },
  async recheck(staged, input) {
    const id = String(staged.target.pageId);
    const title = String(staged.target.title ?? "");
    const p = pages().find((x) => x.id === id);
    if (!p) return { gone: title };
    if (imageOf(p) !== staged.preImage) return { changed: `“${p.title}” changed while I was waiting for your answer, so nothing was deleted — ask again to delete it as it is now.` };
    const key = refKey(input) ?? (TITLE_KEYS.some((k) => typeof input[k] === "string") ? "doc_id" : "ref");
    return { input: { ...input, [key]: id } };
  },
};

const WS_ID_KEYS = ["workspace_id", "workspace", "ws_id", "id"];

/** A workspace delete pins the workspace's id; it refuses only a workspace that went. */
export const workspaceDeleteResolver: StagedResolver = {
  site: "workspace",
  refOf: (input) => {
    const key = [...WS_ID_KEYS, "title", "name", "ref"].find((k) => typeof input[k] === "string");
    return key ? `"${String(input[key])}"` : "the current workspace";
  },
  async resolve(input): Promise<StagedTarget | null> {
    const all = useWorkspaceIndexStore.getState().workspaces;
    const viaRef = byToolRef(input, [...WS_ID_KEYS, "title", "name"], all, all.find((w) => w.id === activeWorkspaceId()) ?? null, WORKSPACE_CURRENT);
    if (viaRef) return { site: "workspace", target: { workspaceId: viaRef.id, title: viaRef.title }, preImage: viaRef.id, summary: `the workspace on “${viaRef.title}”` };
    if (viaRef === null) return null;
    const key = WS_ID_KEYS.find((k) => typeof input[k] === "string" && (input[k] as string).trim());
    let ws = key ? all.find((w) => w.id === (input[key] as string).trim()) : undefined;
    if (!ws) {
      const title = [...(key ? [key] : []), "title", "name"].map((k) => input[k]).find((v): v is string => typeof v === "string" && !!v.trim());
      const named = title ? all.filter((w) => w.title.trim().toLowerCase() === title.trim().toLowerCase()) : [];
      ws = named.length === 1 ? named[0] : undefined;
    }
    if (!ws) return null;
    return { site: "workspace", target: { workspaceId: ws.id, title: ws.title }, preImage: ws.id, summary: `the workspace on “${ws.title}”` };
  },
  async recheck(staged, input) {
    const id = String(staged.target.workspaceId);
    if (!workspaceEntry(id)) return { gone: String(staged.target.title ?? id) };
    const key = WS_ID_KEYS.find((k) => typeof input[k] === "string") ?? (["title", "name"].some((k) => typeof input[k] === "string") ? "workspace_id" : "ref");
    return { input: { ...input, [key]: id } };
  },
};

/**
 * Whole-page deletes aim through the workspace's pages; a workspace delete
 * pins its workspace. The document delete is aimed by the document tools,
 * which know the run's bound page.
 */
export function installPageDeleteStaging(): void {
  registerStagedDelete("agent_tools_pack_delete_headless", pageDeleteResolver);
  registerStagedDelete("agent_tools_workspace_delete_headless", workspaceDeleteResolver);
}
