// The canvases of this build register here; each loads its feature's chunk
// the first time one of its pages shows.

import { registerToolTable, registerToolTableLoader } from "../agent/tools";
import { artifactCanvas, installArtifactExportCapture, installArtifactParking } from "../artifacts/pages";
import { atlasCanvas } from "../atlas";
import { browserCanvas, registerBrowser } from "../browser";
import { allEvents, calendarCanvas, registerCalendar, setMailContactsSource, timeOf } from "../calendar";
import { docCanvas, docConverter, installDocPageChannels } from "../docs";
import { homeCanvas } from "../home";
import { appsCanvas } from "../mcp";
import { notesCanvas, registerNotes } from "../notes";
import { emailCanvas, mailContacts, registerMail } from "../mail";
import { openSettings, openSurface } from "../ops/navigate";
import { photosCanvas, registerPhotos } from "../photos";
import { registerCanvas } from "../canvas/registry";
import { registerConverter } from "../store/converters";
import { projectCanvas, projectsCanvas, registerResearchTools, researchTemplates, researchWriter } from "../research";
import { setResearchWriterSource } from "../agent/runtime";
import { popoutId } from "./popouts";
import { pageOnScreen } from "./quickActions";
import { registerBuiltInGuides } from "./canvasGuides";
import { settingsCanvas } from "../settings";
import { loadSheetTools, sheetCanvas, sheetConverter, sheetPreviewServer, sheetRouterActions } from "../sheets";
import { registerDataServer } from "../morphview";
import { registerFunction } from "../actions/registry";
import { renderChartFunction, type ChartFunctionInput } from "../canvas/chart";
import { registerAction } from "../router";
import { openOverlay, registerOverlayPlugin } from "./overlays";
import { registerHeaderSlot, setCanvasAgentsSource, setUpcomingEventsSource } from "./seams";
import { agentsCanvas, focusAgentOnCanvas, focusNewAgentForm, registerAgents } from "../agents";
import { registerSlideTools, slideRouterActions, slidesCanvas, slidesConverter } from "../slides";
import { stacksCanvas } from "../stacks";

// What a feature needs to show its own overlays: one plug-in registration and
// an opener that gives every opening its own instance.
const overlayHooks = {
  registerOverlay: (id: string, title: string, component: Parameters<typeof registerOverlayPlugin>[0]["component"]) =>
    registerOverlayPlugin({ id, title, component }),
  openOverlay: (id: string, state: unknown, key?: string | null) =>
    openOverlay({ instanceId: `${id}-${Date.now().toString(36)}`, pluginId: id, state, baseFrame: null, key: key ?? null }),
};

export function registerBuiltInCanvases(): void {
  registerCanvas(artifactCanvas);
  // The rail's Artifact entry opens the workspace's one "playground" page: the artifact start screen.
  registerCanvas({ ...artifactCanvas, type: "playground" });
  installArtifactParking(() => popoutId() === null);
  installArtifactExportCapture();
  registerToolTableLoader("artifact", () => import("../doc/artifactTools/tools").then((m) => m.artifactTools()));
  registerCanvas(atlasCanvas);
  registerCanvas(docCanvas);
  installDocPageChannels();
  // The document tools need the document library, which stays out of the start-up bundle.
  void Promise.all([import("../doc/tools"), import("../agent/tools")]).then(([docTools, registry]) => docTools.registerDocTools(registry.registerToolTable));
  void Promise.all([import("../doc/tools/env"), researchTemplates()]).then(([env, templates]) => env.setDocToolEnv({ templates }));
  void registerResearchTools(registerToolTable);
  setResearchWriterSource(() => researchWriter);
  registerConverter(docConverter);
  registerCanvas(homeCanvas);
  registerCanvas(settingsCanvas);
  registerCanvas(sheetCanvas);
  registerConverter(sheetConverter);
  registerDataServer(sheetPreviewServer);
  registerFunction("charts", {
    id: renderChartFunction.id,
    label: renderChartFunction.label,
    sideEffects: [renderChartFunction.sideEffects],
    previewThreshold: renderChartFunction.previewThreshold,
    inputSchema: { type: "object", properties: { data: { type: "array", items: { type: "object" } }, type: { type: "string", enum: ["bar", "pie", "line"] }, title: { type: "string" } }, required: ["data"] },
    handler: (input) => {
      const r = renderChartFunction.run(input as unknown as ChartFunctionInput);
      if (!r.ok) throw new Error(r.error);
      return { output: r.output, summary: r.summary };
    },
  });
  for (const a of sheetRouterActions()) registerAction(a);
  void Promise.all([loadSheetTools(), import("../agent/tools")]).then(([sheetTools, registry]) => sheetTools.registerSheetTools(registry.registerToolTable, registry.registerCanvasRuntimeTools));
  registerBuiltInGuides();
  registerCanvas(slidesCanvas);
  registerCanvas(calendarCanvas);
  registerCalendar({
    registerOverlay: (id, title, component) => registerOverlayPlugin({ id, title, component }),
    openOverlay: (id, state) => openOverlay({ instanceId: `${id}-${Date.now().toString(36)}`, pluginId: id, state, baseFrame: null }),
  });
  setUpcomingEventsSource(() =>
    allEvents()
      .filter((e) => timeOf(e.end) > Date.now())
      .map((e) => ({ id: e.id, title: e.title, startMs: timeOf(e.start), ...(e.allDay ? { allDay: true } : {}) })),
  );
  registerCanvas(notesCanvas);
  registerNotes({ ...overlayHooks, isMainWindow: popoutId() === null });
  registerCanvas(emailCanvas);
  registerMail({
    ...overlayHooks,
    openSurface: (kind) => void openSurface(kind),
    basePage: pageOnScreen,
  });
  setMailContactsSource(mailContacts);
  registerCanvas(photosCanvas);
  registerPhotos();
  registerCanvas(projectsCanvas);
  registerCanvas(projectCanvas);
  registerSlideTools(registerToolTable);
  registerConverter(slidesConverter);
  for (const a of slideRouterActions()) registerAction(a);
  registerCanvas(stacksCanvas);
  registerCanvas(browserCanvas);
  registerBrowser({ openBrowser: () => void openSurface("browser") });
  registerCanvas(agentsCanvas);
  registerCanvas(appsCanvas);
  registerAgents({
    isMainWindow: popoutId() === null,
    setCanvasAgentsSource,
    registerAgentChips: (c) => registerHeaderSlot("agent-chips", c),
    openAgents: (o) => {
      openSurface("agent");
      if (o?.agentId) focusAgentOnCanvas(o.agentId);
      else if (o?.newForm) focusNewAgentForm();
    },
    openPermissions: () => void openSettings("integrations"),
  });
}
