// The shell's side of the app-wide actions: the host bridge over navigation,
// pages, workspaces and the shell's layers, then the actions themselves.

import { registerAppActions } from "../actions/appActions";
import { dismissChoices, useChoiceOverlay } from "../actions/choice";
import { setHostBridge } from "../actions/hostBridge";
import { setAwaitingOverlay, setOverlayOpener } from "../actions/bind";
import { acted, dispatchDomAction, noop, type Outcome } from "../core/actionBus";
import { listTrashedWorkspaces } from "../store/workspaceTrash";
import { duplicateWorkspace, moveToTrash, restoreFromTrash } from "../ops/atlas";
import { openSurface } from "../ops/navigate";
import { newWorkspace, removeWorkspace, renameWorkspace, switchWorkspace } from "../ops/workspaceOps";
import { HOME_ID, isGlobalPackId } from "../store/schema";
import { openPageStore } from "../store/sharedPageStore";
import { movePageToWorkspace } from "../ops/pageMove";
import { activeWorkspaceId, setWorkspaceDescription, useWorkspaceIndexStore } from "../store/workspaceIndex";
import { addPack, deletePack, movePack, navigateTo, renamePack, useWorkspaceStore } from "../store/workspaceStore";
import { registerAction } from "../router";
import { dismissRunPopup, dropQueuedPrompts, generateImage, openImageGen, usePromptCanvasStore } from "../prompt";
import { compose } from "../mail";
import { useAgentActivityCenter } from "../agent/activity";
import { activeCanvas } from "../canvas/active";
import { openSettings, type SettingsSection } from "../ops/navigate";
import type { ClickSources, RunInfo } from "../actions/hostBridge";
import { guideFor } from "../canvas/guide";
import { setPrompt } from "./HeaderParts";
import { useSeams } from "./seams";
import { registerTestHooks } from "../services/testBridge";
import { dismissTopLayer, setLayers, useLayers } from "./layers";
import { navBack, switchCanvas } from "./navigation";
import { MORPHVIEW_PLUGIN, closeOverlay, getTopOverlay, openOverlayFor, overlayDraftsSource, overlayPlugin, resizeOverlay, topAwaitingOverlay } from "./overlays";
import { setDraftsSource, setQuickActions } from "../home";
import { registerAppTools } from "../tools";
import { chartThisFromPage, pageOnScreen } from "./quickActions";
import { toast } from "../core/toast";
import { morphviewToolTable, registerDataServer, type MorphQuery } from "../morphview";
import { registerToolTable } from "../agent/tools";
import { catalogRows } from "../settings";
import { pluginCategory, listPlugins } from "../actions/registry";

import { runUndoRedo } from "./undo";
import { ALIAS_MAP, BOTTOM_RAIL, TOP_RAIL } from "./rails";
import { fileBug } from "../services/problemReports";
import { installVoiceEvents, setVoiceVocabulary } from "../voice/recorder";

/**
 * Escape as a spoken or typed command: the choice overlay, the report dialog,
 * the top overlay (kept when its draft cannot be saved), the other layers,
 * the run's card, the raised conversation;
 * with nothing open, the microphone stops and the window goes home.
 */
export function escapeAction(): Outcome {
  if (useChoiceOverlay.getState().open) {
    dismissChoices();
    return acted("dismissed the menu");
  }
  if (useLayers.getState().report) {
    setLayers({ report: false });
    return acted("dismissed the bug note");
  }
  const top = getTopOverlay();
  if (top) {
    const name = overlayPlugin(top.pluginId)?.title ?? top.pluginId;
    return closeOverlay(top.instanceId) ? acted(`dismissed ${name}`) : noop(`kept ${name} open — its draft could not be saved`);
  }
  // A dialog (palette, shortcut sheet …) is drawn over the run's card: it goes first.
  if (dismissTopLayer()) return acted("closed the dialog");
  if (dismissRunPopup()) return acted("dismissed the run popup");
  if (usePromptCanvasStore.getState().threadOpen) {
    usePromptCanvasStore.setState({ threadOpen: false });
    return acted("minimized the conversation");
  }
  window.dispatchEvent(new CustomEvent("halm:voice-stop"));
  openSurface("home");
  return acted("went home");
}

function pagesInOrder() {
  const s = useWorkspaceStore.getState();
  return s.items.filter((id) => id !== HOME_ID && s.packs[id]).map((id) => ({ id, title: s.packs[id]!.title, canvasType: s.packs[id]!.canvasType ?? "doc" }));
}

/** The catalogue, the workspace's documents and the workspaces, as morphview data servers. */
function registerBuiltInDataServers(): void {
  registerDataServer({
    id: "catalog",
    label: "Catalog",
    tools: [
      {
        id: "catalog.list",
        description: "The registered canvases, overlays, viewers, actions, MCP tools and morphviews.",
        defaultRender: "table",
        run: (args) => {
          const category = typeof args.category === "string" ? args.category : null;
          const rows = [
            ...listPlugins().map((p) => ({ id: p.id, category: pluginCategory(p), label: p.label, detail: p.routerDescription ?? "" })),
            ...catalogRows().map((r) => ({ id: r.id, category: r.category, label: r.label, detail: r.detail })),
          ].filter((r) => !category || r.category === category);
          return {
            rows,
            columns: [
              { key: "label", label: "Name" },
              { key: "id", label: "Id" },
              { key: "category", label: "Category" },
              { key: "detail", label: "Description" },
            ],
          };
        },
      },
    ],
  });
  registerDataServer({
    id: "documents",
    label: "Documents",
    tools: [
      {
        id: "documents.list",
        description: "The pages of the open workspace, numbered.",
        defaultRender: "table",
        run: () => ({
          rows: pagesInOrder().map((p, i) => ({ n: i + 1, title: p.title, kind: p.canvasType })),
          columns: [
            { key: "n", label: "#" },
            { key: "title", label: "Title" },
            { key: "kind", label: "Kind" },
          ],
        }),
      },
    ],
  });
  registerDataServer({
    id: "workspaces",
    label: "Workspaces",
    tools: [
      {
        id: "workspaces.list",
        description: "Every workspace, numbered.",
        defaultRender: "table",
        run: () => ({
          rows: useWorkspaceIndexStore.getState().workspaces.map((w, i) => ({ n: i + 1, title: w.title })),
          columns: [
            { key: "n", label: "#" },
            { key: "title", label: "Title" },
          ],
        }),
      },
    ],
  });
}

/** The agent's runs, newest first, from the prompts the activity centre recorded. */
function recentRuns(): RunInfo[] {
  const s = useAgentActivityCenter.getState();
  const seen = new Set<string>();
  const out: RunInfo[] = [];
  for (const e of [...s.agentEvents].reverse()) {
    if (e.kind !== "user" || !e.runId || seen.has(e.runId)) continue;
    seen.add(e.runId);
    const running = !!s.sessions[e.runId];
    out.push({ runId: e.runId, prompt: e.text, status: running ? "running" : "done", startedAt: s.sessions[e.runId]?.startedAt ?? e.ts, running });
  }
  return out;
}

/** What the canvas's Tools view and the rails offer, for clicking by name. */
function clickSources(kind: string): ClickSources {
  const guide = guideFor(kind);
  return {
    tools: (guide?.actions ?? []).map((a) => ({ id: a.id, label: a.label, run: a.run })),
    // An AI tool puts its prompt into the bar, as its button in the Tools view does.
    aiTools: (guide?.aiTools ?? []).flatMap((g) => g.tools.map((t) => ({ id: t.id, label: t.label, run: () => setPrompt(t.prompt) }))),
    builtInAgents: [],
    agents: (useSeams.getState().agentsFor?.(kind) ?? []).map((a) => ({ id: a.id, label: a.name, run: a.run })),
    apps: [...TOP_RAIL, ...BOTTOM_RAIL].map((r) => ({ id: r.id, label: r.label, say: r.say })),
  };
}

/** A copy of the page on screen after the others; null when home is on screen. */
function duplicateCurrentPage(): string | null {
  const s = useWorkspaceStore.getState();
  const page = s.packs[s.currentPackId];
  if (!page || s.currentPackId === HOME_ID) return null;
  const id = addPack(page.canvasType ?? "doc", undefined, undefined, `${page.title} (copy)`);
  const after = useWorkspaceStore.getState();
  const copy = after.packs[id];
  if (copy) useWorkspaceStore.setState({ packs: { ...after.packs, [id]: { ...copy, content: structuredClone(page.content) } } });
  navigateTo(id);
  return id;
}

/** Every page of the stored workspaces other than the open one (home and global pages left out). */
async function pagesElsewhere(): Promise<Array<{ id: string; title: string; canvasType: string; wsId: string }>> {
  const open = useWorkspaceStore.getState().loadedDocId;
  const store = await openPageStore().catch(() => null);
  if (!store) return [];
  return store
    .workspaceIds()
    .filter((ws) => ws !== open && !store.isQuarantined(ws))
    .flatMap((ws) => store.list(ws).filter((p) => p.packId !== HOME_ID && !isGlobalPackId(p.packId)).map((p) => ({ id: p.packId, title: p.title || "Untitled", canvasType: p.canvasType, wsId: ws })));
}

/** A tool of the page on screen: the image dialog or an image of a subject, else the editor's own tool. */
function activateTool(toolId: string, options?: unknown): boolean {
  if (toolId === "insert-ai-image") return openImageGen(), true;
  if (toolId.startsWith("insert-ai-image:")) return void generateImage(toolId.slice("insert-ai-image:".length)), true;
  return dispatchDomAction("halm:doc-action", { id: toolId, options }).kind !== "unhandled";
}

/** A morphview query on the overlay stack, over the page on screen. */
const openMorphviewOverPage = (query: MorphQuery) => openOverlayFor(MORPHVIEW_PLUGIN, { query }, useWorkspaceStore.getState().currentPackId);

export function installAppActions(): void {
  registerBuiltInDataServers();
  setOverlayOpener((pluginId, state, baseFrame, runId) => void openOverlayFor(pluginId, state, baseFrame, { runId }));
  setAwaitingOverlay(topAwaitingOverlay);
  setDraftsSource(overlayDraftsSource);
  setQuickActions({
    selection: () => window.getSelection()?.toString() ?? "",
    chartThis: (selection) =>
      chartThisFromPage(selection, {
        page: pageOnScreen,
        open: (query) => void openMorphviewOverPage(query),
        tell: (text) => toast(text, 4000),
      }),
  });
  setHostBridge({
    openMorphview: (query) => openMorphviewOverPage(query as MorphQuery),
    reorderPack: (pageId, delta) => movePack(pageId, useWorkspaceStore.getState().items.indexOf(pageId) + delta) === "landed",
    describeWorkspace: (id, description) => setWorkspaceDescription(id, description),
    queuedPrompts: () => usePromptCanvasStore.getState().queue.map((e) => e.prompt),
    dropQueuedPrompts,
    // A question for the agent runs as a prompt that skips routing, so it cannot come back here.
    submitAgent: (prompt) => dispatchDomAction("halm:run-prompt", { prompt, skipQuorin: true }).kind === "acted",
    switchToCanvas: (type) => switchCanvas(type),
    activateTool,
    // The index is written by the document editor's own assistant, so it needs a document on screen.
    generateIndex: () => activateTool("pack.generate_index"),
    clickSources,
    duplicateWorkspace: async (id) => {
      const r = await duplicateWorkspace(id);
      return r.ok ? { ok: true, title: r.title } : r;
    },
    duplicatePack: duplicateCurrentPage,
    pagesElsewhere,
    movePage: async (fromWsId, pageId, toWsId) => {
      const r = await movePageToWorkspace(fromWsId, pageId, toWsId);
      return r.ok ? { ok: true } : r;
    },
    openSettings: (section) => openSettings(section as SettingsSection | undefined),
    pageText: () => activeCanvas()?.handle.getText() ?? "",
    openComposeOverlay: (fields) => compose(fields as Parameters<typeof compose>[0]),
    recentRuns,
    showActivity: (open, runId) =>
      useAgentActivityCenter.setState(open ? { isOpen: true, dismissed: false, ...(runId ? { expanded: true } : {}) } : { isOpen: false, expanded: false }),
    createPack: (title, type, initialText) => {
      const id = addPack(type, undefined, undefined, title);
      if (initialText) {
        // A literal body lands as the page's text; the canvas reads it from the store.
        const s = useWorkspaceStore.getState();
        const page = s.packs[id];
        if (page) useWorkspaceStore.setState({ packs: { ...s.packs, [id]: { ...page, content: { ...(page.content as object), text: initialText } } } });
      }
      navigateTo(id);
      return id;
    },
    renamePack: (title) => renamePack(useWorkspaceStore.getState().currentPackId, title) === "landed",
    deletePack: (pageId) => pageId !== HOME_ID && deletePack(pageId) === "landed",
    navigateTo: (pageId) => navigateTo(pageId),
    openWorkspace: (id) => switchWorkspace(id),
    createWorkspace: (title) => newWorkspace(title),
    renameWorkspace: (title) => renameWorkspace(title),
    deleteWorkspace: (id) => removeWorkspace(id),
    archiveWorkspace: (id) => moveToTrash(id),
    restoreWorkspace: async (id) => (await restoreFromTrash(id)) !== null,
    listArchived: async () =>
      (await listTrashedWorkspaces()).map((t) => ({ id: t.id, title: t.title, archivedAt: t.trashedAt })),
    navBack: () => navBack(),
    // Typed or spoken, "undo" takes back the last change that landed, an agent's delete included;
    // Ctrl+Z keeps to the page on screen.
    undo: () => runUndoRedo("undo", "last-write"),
    redo: () => runUndoRedo("redo", "last-write"),
    escape: () => escapeAction(),
    reportBug: (note) => fileBug({ source: "voice", note }),
    showAppList: () => setLayers({ palette: true }),
    openConfigEditor: () => setLayers({ config: true }),
    currentFrame: () => {
      const s = useWorkspaceStore.getState();
      const p = s.packs[s.currentPackId];
      return { title: p?.title ?? "", canvasType: p?.canvasType ?? "home", pageId: s.currentPackId ?? null };
    },
    pages: pagesInOrder,
    workspaces: () => useWorkspaceIndexStore.getState().workspaces.map((w) => ({ id: w.id, title: w.title })),
    currentWorkspace: () => {
      const id = activeWorkspaceId();
      const w = useWorkspaceIndexStore.getState().workspaces.find((x) => x.id === id);
      return w ? { id: w.id, title: w.title } : null;
    },
  });
  registerAppActions(registerAction, [...ALIAS_MAP.keys()]);
  // An agent's rows or Markdown drawn over the page on screen.
  registerToolTable("morphview", () => morphviewToolTable((query) => void openMorphviewOverPage(query)));
  registerAppTools({
    openMorph: (query) => void openMorphviewOverPage(query as MorphQuery),
    switchCanvas: (target) => void switchCanvas(target),
    topResizable: () => {
      const top = getTopOverlay();
      if (!top) return null;
      const el = document.querySelector(`[data-overlay-id="${CSS.escape(top.instanceId)}"]`)?.getBoundingClientRect();
      return { id: top.instanceId, size: top.size ?? null, measured: el && el.width > 0 ? { width: el.width, height: el.height } : null };
    },
    resize: (id, size) => resizeOverlay(id, size),
  });
  registerTestHooks({
    // A query drawn as the catalogue action draws one, with rows given inline.
    openMorphview: (query: MorphQuery) => openOverlayFor(MORPHVIEW_PLUGIN, { query }, null),
  });
  // Voice learns the apps' names for its bias prompt and for snapping misheard targets.
  setVoiceVocabulary(() => ({
    apps: [...TOP_RAIL, ...BOTTOM_RAIL].map((r) => r.label),
    onScreen: [...document.querySelectorAll("button[aria-label]")].map((b) => b.getAttribute("aria-label") ?? "").slice(0, 40),
  }));
  installVoiceEvents();
}
