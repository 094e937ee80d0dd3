// Keeping an artifact as a page of the workspace (from this window, or from a
// popout through the keep channel), and the parked copies of deleted
// artifact pages that embeds can restore from.

import { addPack, commitPack, deletePack, isWorkspaceReadOnly, onPageTrashed, registerContentShaper, renamePack, restorePack, useWorkspaceStore, type TrashEntry, type Verdict } from "../../store/workspaceStore";
import { activeWorkspaceId } from "../../store/workspaceIndex";
import { newPageTitle } from "../../store/schema";
import { stripHostSupport } from "../render";
import type { RegionMap } from "../regions/match";
import type { SiteFiles } from "../site";
import type { Viewport } from "../capture";
import { FENCED_ENGINE, isArtifactContent, withTakes, type ArtifactContent } from "./content";

export interface KeepInput {
  html: string;
  title: string;
  lastRequest?: string;
  origin?: string;
  client?: string;
  viewport?: Viewport;
  addressing?: { digest: string; regions: RegionMap };
  files?: SiteFiles;
  entryName?: string;
  mediaRefs?: ArtifactContent["mediaRefs"];
  plan?: unknown;
}

export type KeepResult = { ok: true; packId: string } | { ok: false; error: string };

const CANNOT_CREATE = "Could not create an artifact pack in this workspace.";

/** The page's first content, or why it cannot be kept now. */
function prepareKeep(input: KeepInput): { ok: true; title: string; content: ArtifactContent } | { ok: false; error: string } {
  const html = stripHostSupport(input.html ?? "");
  if (!html.trim()) return { ok: false, error: "Nothing to keep — this artifact has no HTML." };
  const ws = activeWorkspaceId();
  if (!ws) return { ok: false, error: "No active workspace to keep into." };
  if (isWorkspaceReadOnly(ws)) return { ok: false, error: "This workspace is read-only (loaded from a newer build) — cannot keep." };
  const s = useWorkspaceStore.getState();
  if (s.mounting || s.loadedDocId !== ws) return { ok: false, error: "The workspace is still loading — try Keep again in a moment." };
  // The same cleaning as every new page: no Markdown, at most 80, unique in the workspace.
  const title = newPageTitle(input.title ?? "", s.items.map((id) => s.packs[id]?.title ?? ""), "Artifact");
  const origin = input.origin === "user" ? "user" : "mcp";
  const content: ArtifactContent = { kind: "html-artifact", html, lastRequest: input.lastRequest ?? title, origin, engine: { ...FENCED_ENGINE } };
  if (input.client) content.client = input.client;
  if (input.viewport) content.viewport = input.viewport;
  if (input.addressing && html === input.html) {
    content.digest = input.addressing.digest;
    content.regions = input.addressing.regions;
  }
  if (input.files) content.files = input.files;
  if (input.entryName) content.entryName = input.entryName;
  if (input.mediaRefs) content.mediaRefs = input.mediaRefs;
  if (input.plan) content.plan = input.plan;
  return { ok: true, title, content };
}

function addArtifactPage(title: string, runId?: string): string | null {
  const id = addPack("artifact", runId, undefined, title);
  if (!useWorkspaceStore.getState().packs[id]) return null;
  renamePack(id, title, runId);
  return id;
}

export function keepArtifactPack(input: KeepInput, runId?: string): KeepResult {
  const p = prepareKeep(input);
  if (!p.ok) return p;
  const id = addArtifactPage(p.title, runId);
  if (!id) return { ok: false, error: CANNOT_CREATE };
  const v = commitPack(id, p.content, "user-create", { created: true, runId });
  if (v !== "landed") {
    // No empty page is left behind by a keep that did not land.
    deletePack(id, runId);
    return { ok: false, error: CANNOT_CREATE };
  }
  return { ok: true, packId: id };
}

/**
 * Keeps a page whose first content lands through `land` (an agent run's
 * landing, which records the create with the run); a refusal or a verdict
 * other than landed takes the new page away again.
 */
export async function keepArtifactPackThrough(
  input: KeepInput,
  runId: string | undefined,
  land: (id: string, content: ArtifactContent) => Promise<Verdict | { refused: string }>,
): Promise<KeepResult> {
  const p = prepareKeep(input);
  if (!p.ok) return p;
  const id = addArtifactPage(p.title, runId);
  if (!id) return { ok: false, error: CANNOT_CREATE };
  let v: Verdict | { refused: string };
  try {
    v = await land(id, p.content);
  } catch (e) {
    v = { refused: e instanceof Error ? e.message : String(e) };
  }
  if (v !== "landed") {
    deletePack(id, runId);
    return { ok: false, error: typeof v === "object" ? v.refused : CANNOT_CREATE };
  }
  return { ok: true, packId: id };
}

// ---- Versions ----

let versionsInstalled = false;
/** Every store write of an artifact page keeps what it replaced as a take, whoever writes. */
export function installArtifactVersions(): void {
  if (versionsInstalled) return;
  versionsInstalled = true;
  registerContentShaper("artifact", (old, next) => (isArtifactContent(old) && isArtifactContent(next) ? withTakes(old, next) : next));
}

// ---- Parked artifacts ----

const MAX_PARKED = 16;
const parked = new Map<string, TrashEntry>();

export function parkedArtifact(pageId: string): TrashEntry | undefined {
  return parked.get(pageId);
}

/** Restores a deleted artifact page; every embed of it heals. */
export function restoreParked(pageId: string): boolean {
  const entry = parked.get(pageId);
  if (!entry || entry.wsId !== activeWorkspaceId() || useWorkspaceStore.getState().packs[pageId]) return false;
  if (!restorePack(entry)) return false;
  parked.delete(pageId);
  return true;
}

// ---- The keep channel ----

export const KEEP_CHANNEL = "halm-artifact-keep";

let installed = false;
export function installArtifactParking(isMainWindow: () => boolean = () => true): void {
  if (installed) return;
  installed = true;
  installArtifactVersions();
  onPageTrashed((entry) => {
    if (entry.page.canvasType !== "artifact" || !isArtifactContent(entry.page.content)) return;
    parked.delete(entry.page.id);
    parked.set(entry.page.id, entry);
    while (parked.size > MAX_PARKED) parked.delete(parked.keys().next().value as string);
  });
  if (typeof BroadcastChannel === "undefined") return;
  const ch = new BroadcastChannel(KEEP_CHANNEL);
  ch.onmessage = (ev: MessageEvent) => {
    const m = ev.data as { kind?: unknown; reqId?: unknown; payload?: KeepInput } | null;
    if (!m || m.kind !== "keep" || typeof m.reqId !== "string" || !m.payload || !isMainWindow()) return;
    const r = keepArtifactPack(m.payload);
    ch.postMessage(r.ok ? { kind: "kept", reqId: m.reqId, ok: true, packId: r.packId } : { kind: "kept", reqId: m.reqId, ok: false, error: r.error });
  };
}

/** From a popout: asks the main window to keep the artifact; waits 4 s for its answer. */
export function requestKeep(payload: Pick<KeepInput, "html" | "title" | "lastRequest" | "origin" | "client" | "viewport">): Promise<KeepResult> {
  if (typeof BroadcastChannel === "undefined") return Promise.resolve({ ok: false, error: "Keep is unavailable in this environment." });
  const reqId = `keep-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 7)}`;
  const ch = new BroadcastChannel(KEEP_CHANNEL);
  return new Promise<KeepResult>((resolve) => {
    const done = (r: KeepResult) => {
      clearTimeout(timer);
      ch.close();
      resolve(r);
    };
    const timer = setTimeout(() => done({ ok: false, error: "The main window did not respond — the artifact was not kept." }), 4000);
    ch.onmessage = (ev: MessageEvent) => {
      const a = ev.data as { kind?: unknown; reqId?: unknown; ok?: unknown; packId?: unknown; error?: unknown } | null;
      if (!a || a.kind !== "kept" || a.reqId !== reqId) return;
      done(a.ok === true && typeof a.packId === "string" ? { ok: true, packId: a.packId } : { ok: false, error: String(a.error ?? "unknown error") });
    };
    try {
      ch.postMessage({ kind: "keep", reqId, payload });
    } catch (e) {
      done({ ok: false, error: `Could not send the Keep request: ${e instanceof Error ? e.message : String(e)}` });
    }
  });
}
