// What the outcome checks read of the live program: the pages a run landed
// on, whether the last written page's row is durable, and how many landings
// the run's record holds. Foreground and background runs use the same ones.

import { isShell } from "../core/shell";
import { recordDiagEvent } from "../core/diagnostics/events";
import { syntheticLandingsFiled } from "../agent/effectLedger";
import { runStore, type RunStore } from "../agent/runStore";
import { HOME_ID, isGlobalApp, isGlobalPackId } from "../store/schema";
import { currentPageStore, quiesce, saveDoc } from "../store/saving";
import { activeWorkspaceId } from "../store/workspaceIndex";
import { commitPack, useWorkspaceStore } from "../store/workspaceStore";
import { isArtifactContent } from "../artifacts/pages/content";
import type { Durable, LandedPage, Outcome, VisualVerdict } from "./outcome";

/** A page of the open workspace as the landing lines and checks see it. */
export function livePage(pageId: string): LandedPage | null {
  const p = useWorkspaceStore.getState().packs[pageId];
  if (!p) return null;
  const canvasType = p.canvasType ?? "doc";
  return { title: p.title ?? "", canvasType, content: p.content, global: pageId === HOME_ID || canvasType === "home" || isGlobalPackId(pageId) || isGlobalApp(canvasType) };
}

/**
 * The titles of the global surfaces that are pages of the open workspace (its Home): a page of
 * that name made by a run is a second copy of it. The apps' own surfaces are left out, as a
 * document named "Calendar" is no copy of the calendar.
 */
export function globalSurfaceTitles(): string[] {
  const packs = useWorkspaceStore.getState().packs;
  return Object.keys(packs)
    .filter((id) => id === HOME_ID || packs[id]?.canvasType === "home")
    .map((id) => packs[id]!.title ?? "")
    .filter(Boolean);
}

/** Saves the workspace, waits for the save lane, then asks the core for the page's row. */
export async function durableProbe(pageId: string): Promise<Durable> {
  const ws = activeWorkspaceId();
  const store = currentPageStore();
  if (!ws || !store || !isShell()) return "skipped";
  await saveDoc(ws).catch(() => null);
  if ((await quiesce(ws)) === "stalled") return "stalled";
  return (await store.probeDurable(ws, pageId)).durable;
}

/** How much of a visual verdict's detail an artifact page keeps. */
const VERIFY_DETAIL_KEEP = 240;

/**
 * Keeps a run's visual verdict in the artifact page's content, so the page's
 * build strip and the artifact tools' plan read it after a restart. The content
 * itself is untouched; only a page that is still an artifact takes it.
 */
export function keepVisualVerdict(runId: string): (pageId: string, v: { verdict: VisualVerdict; detail: string }) => void {
  return (pageId, v) => {
    const page = useWorkspaceStore.getState().packs[pageId];
    if (!page || page.canvasType !== "artifact" || !isArtifactContent(page.content)) return;
    const chars = Array.from(v.detail.trim());
    const detail = chars.length > VERIFY_DETAIL_KEEP ? `${chars.slice(0, VERIFY_DETAIL_KEEP - 1).join("")}…` : chars.join("");
    commitPack(pageId, { ...page.content, verify: { verdict: v.verdict, detail, at: Date.now(), runId } }, "run-verdict", { runId });
  };
}

/** Landings the run's record holds as committed (spawned sub-runs are not landings). */
export async function ledgerLandingCount(runId: string, store: RunStore = runStore()): Promise<number> {
  try {
    await syntheticLandingsFiled();
    const snap = await store.getRun(runId);
    return snap ? snap.nodes.filter((n) => n.kind !== "spawn" && n.state === "committed").length : 0;
  } catch {
    return 0;
  }
}

/** The diagnostics event every finished run logs, foreground or background. */
export function logRunEnd(runId: string, o: Outcome, tools: number, confirmPending: boolean): void {
  recordDiagEvent({
    level: "info",
    area: "agent",
    event: "run_end",
    runId,
    payload: { status: o.status, stoppedReason: o.stoppedReason, artifacts: o.producedArtifacts, answered: o.hasSubstantiveAnswer, tools, confirmPending },
  });
}
