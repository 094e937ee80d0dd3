// What the shell offers the test bridge: popouts, view history, updates, the
// page's clock, focus mode and blocks, and the page store's self-test.

import { advanceClock, now } from "../core/clock";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { useNotifyPrefs } from "../core/toast";
import { registerSnapshotPart, registerTestHandler, registerTestHooks } from "../services/testBridge";
import { activeCanvas } from "../canvas/active";
import { canvasFor } from "../canvas/registry";
import { checkForUpdates, installUpdate, useUpdateStore } from "../settings";
import { runPackSeamCheck, type SeamReport } from "../ops/packSeamCheck";
import { useViewHistory, historyStep } from "./navigation";
import { openSurface } from "../ops/navigate";
import { openPopout, popoutLabel, raise, sendPopoutUpdate } from "./popouts";
import { closeAllOverlays, MORPHVIEW_PLUGIN, useOverlayStack } from "./overlays";
import { installDocTestHooks } from "../doc/testHooks";
import { useFocusBlock } from "./focusBlock";
import { useLayers } from "./layers";
import type { AirlockProbe } from "../airlock";
import { addPack, commitPack, navigateTo, renamePack, useWorkspaceStore } from "../store/workspaceStore";

const log = areaLogger("halm:bridge");
let packSeam: SeamReport | null = null;
let airlockProbe: AirlockProbe | null = null;
const text = (v: unknown, fallback = "") => (typeof v === "string" ? v : fallback);

/** An overlay as the snapshot shows it: a query view also says what it asked and what it shows. */
function overlayOfSnapshot(o: { pluginId: string; state: unknown }): Record<string, unknown> {
  const q = (o.state as { query?: Record<string, unknown> } | null)?.query;
  if (o.pluginId !== MORPHVIEW_PLUGIN || !q || typeof q !== "object") return { pluginId: o.pluginId };
  const args = q.toolArgs as Record<string, unknown> | undefined;
  const content = typeof q.markdown === "string" ? q.markdown : typeof args?.markdown === "string" ? args.markdown : "";
  return { pluginId: o.pluginId, label: q.label ?? null, tool: q.tool ?? null, render: q.render ?? null, content: content.slice(0, 2000), contentChars: content.length };
}

export function installShellTestHooks(): void {
  installDocTestHooks();
  registerSnapshotPart("overlays", () => ({ overlays: useOverlayStack.getState().stack.map(overlayOfSnapshot) }));
  registerSnapshotPart("packSeam", () => ({ packSeam }));
  registerSnapshotPart("airlockProbe", () => ({ airlockProbe }));
  // What these handlers use loads when a test asks for it, not with the shell.
  registerTestHandler("test:airlock:probe", async () => {
    const { probeAirlockIpc } = await import("../airlock");
    airlockProbe = await probeAirlockIpc();
    areaLogger("halm:airlock").info(`ipc probe ${JSON.stringify(airlockProbe)}`);
  });
  registerTestHandler("test:artifact:seed", async (p) => {
    const { keepArtifactPack } = await import("../artifacts/pages");
    const html = text(p.html);
    const r = keepArtifactPack({ html, title: text(p.title, "Bench Fixture"), lastRequest: text(p.request) || undefined });
    if (!r.ok) {
      log.warn(`artifact seed refused: ${r.error}`);
      return;
    }
    navigateTo(r.packId);
    log.info(`artifact seeded pack=${r.packId} bytes=${html.length}`);
  });
  registerTestHandler("test:playground:setHtml", (p) => {
    const id = openSurface("playground");
    setTimeout(() => {
      const page = useWorkspaceStore.getState().packs[id];
      const content = { ...((page?.content as object | null) ?? {}), kind: "html-artifact", html: text(p.html), lastRequest: text(p.request) };
      const verdict = commitPack(id, content, "user-edit");
      if (verdict !== "landed" && verdict !== "noop") log.warn(`playground html not set: ${verdict}`);
    }, 80);
  });
  registerTestHandler("test:slides:seed", async (p) => {
    const { createDefaultPresentation } = await import("../deck");
    const headings = (Array.isArray(p.headings) ? p.headings.filter((h): h is string => typeof h === "string") : ["One", "Two"]).slice(0, 12);
    const deck = createDefaultPresentation();
    deck.slides = headings.map((heading, i) => ({ id: `seed-s${i + 1}`, layout: "idea", heading, blocks: [] }));
    const id = addPack("slides");
    if (typeof p.title === "string" && p.title.trim()) renamePack(id, p.title.trim());
    commitPack(id, deck, "user-create", { created: true });
    navigateTo(id);
  });
  registerTestHandler("test:overlay:close", closeAllOverlays);
  registerTestHandler("test:context:add", async (p) => {
    if (typeof p.name !== "string" || !p.name.trim()) return;
    const { docToolEnv } = await import("../doc/tools/env");
    const env = docToolEnv();
    const name = p.name.trim();
    const content = typeof p.content === "string" ? p.content : "";
    env.saveContextFiles("workspace", [...env.contextFiles("workspace").filter((f) => f.name !== name), { name, content }]);
  });
  registerTestHandler("test:packs:seam", async (p) => {
    const replicates = typeof p.replicates === "number" && p.replicates > 0 ? p.replicates : 5;
    packSeam = await runPackSeamCheck(replicates);
    log.info("packs seam check done");
  });
  registerTestHooks({
    openPopout: (instanceId: string, pluginId: string, state: unknown, title?: string) => openPopout({ instanceId, pluginId, state, baseFrame: { title } }, title),
    raisePopout: (instanceId: string) => raise(instanceId),
    // A live view popped out follows the state the main window sends it.
    updatePopout: (instanceId: string, patch: Record<string, unknown>) => sendPopoutUpdate(popoutLabel(instanceId), patch),
    openSurface: (kind: string) => openSurface(kind),
    historyStep: (by: -1 | 1) => historyStep(by),
    // What the prompt runner does with an answer: the canvas on screen takes it.
    acceptCanvasAnswer: (answer: string) => {
      const a = activeCanvas();
      const kind = a ? canvasFor(a.kind) : undefined;
      if (!a || !kind?.accept) return false;
      kind.accept(a.handle, answer);
      return true;
    },
    viewHistory: () => useViewHistory.getState(),
    checkForUpdates: () => checkForUpdates(true),
    installUpdate: () => installUpdate(),
    updateState: () => {
      const { phase, version, error, downloadUrl } = useUpdateStore.getState();
      return { phase, version, error, downloadUrl };
    },
    advanceClock: (ms: number) => advanceClock(ms),
    focusState: () => ({
      block: useFocusBlock.getState().block,
      muted: useNotifyPrefs.getState().muted,
      focusMode: useLayers.getState().focusMode,
      now: now(),
    }),
    packSeamReport: () => packSeam,
  });
}
