// The shell's side of the app-wide actions: the host bridge over navigation,
// pages, workspaces and the shell's layers, then the actions themselves.

import { registerAppActions } from "../actions/appActions";
import { dismissChoices, useChoiceOverlay } from "../actions/choice";
import { setHostBridge } from "../actions/hostBridge";
import { setAwaitingOverlay, setOverlayOpener } from "../actions/bind";
import { acted, dispatchDomAction, noop, type Outcome } from "../core/actionBus";
import { listTrashedWorkspaces } from "../store/workspaceTrash";
import { moveToTrash, restoreFromTrash } from "../ops/atlas";
import { openSurface } from "../ops/navigate";
import { newWorkspace, removeWorkspace, renameWorkspace, switchWorkspace } from "../ops/workspaceOps";
import { HOME_ID } from "../store/schema";
import { activeWorkspaceId, setWorkspaceDescription, useWorkspaceIndexStore } from "../store/workspaceIndex";
import { addPack, deletePack, movePack, navigateTo, renamePack, useWorkspaceStore } from "../store/workspaceStore";
import { registerAction } from "../router";
import { dropQueuedPrompts, usePromptCanvasStore } from "../prompt";
import { registerTestHooks } from "../services/testBridge";
import { dismissTopLayer, setLayers, useLayers } from "./layers";
import { navBack, switchCanvas } from "./navigation";
import { MORPHVIEW_PLUGIN, closeOverlay, getTopOverlay, openOverlayFor, overlayDraftsSource, topAwaitingOverlay } from "./overlays";
import { setDraftsSource, setQuickActions } from "../home";
import { chartThisFromPage, pageOnScreen } from "./quickActions";
import { toast } from "../core/toast";
import { morphviewToolTable, registerDataServer, type MorphQuery } from "../morphview";
import { registerToolTable } from "../agent/tools";
import { catalogRows } from "../settings";
import { pluginCategory, listPlugins } from "../actions/registry";

import { runUndoRedo } from "./undo";
import { BOTTOM_RAIL, TOP_RAIL } from "./rails";
import { installVoiceEvents, setVoiceVocabulary } from "../voice/recorder";

/**
 * Escape as a spoken or typed command: the choice overlay, the report dialog,
 * the top overlay (kept when its draft cannot be saved), the other layers;
 * with nothing open, the microphone stops and the window goes home.
 */
export function escapeAction(): Outcome {
  if (useChoiceOverlay.getState().open) {
    dismissChoices();
    return acted("closed the choices");
  }
  if (useLayers.getState().report) {
    setLayers({ report: false });
    return acted("closed the report dialog");
  }
  const top = getTopOverlay();
  if (top) return closeOverlay(top.instanceId) ? acted("closed the overlay") : noop("the overlay's draft could not be saved");
  if (dismissTopLayer()) return acted("closed the dialog");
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
    reportBug: () => setLayers({ report: true }),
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
  registerAppActions(registerAction);
  // An agent's rows or Markdown drawn over the page on screen.
  registerToolTable("morphview", () => morphviewToolTable((query) => void openMorphviewOverPage(query)));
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
