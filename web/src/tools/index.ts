// The agent tools over the app itself: workspaces and pages, the user's local
// files, connected services, diagnostics and connections, notifications,
// canvas, overlay and app actions. The shell hands in what only it can do.

import { dispatchTool, registerToolTableLoader, type RunContext } from "../agent/tools";
import { registerTestHooks } from "../services/testBridge";
import { getZanuHubConfig, getZanuTextTarget, hubDeclaresVision, replyTextParts, zanuInferClaude } from "../ai/hub";
import { toast } from "../core/toast";
import { setAgentFsScope } from "../doc/agent/scope";
import { homeDir, scopeRoots } from "../files";
import { compose } from "../mail";
import { dispatchByActionId, listActions } from "../router";
import { defaultContentOf, HOME_ID } from "../store/schema";
import { recordPageTrail } from "../store/workspaceFiles";
import { useWorkspaceStore } from "../store/workspaceStore";
import type { ActivePage, AppToolsWindowHost } from "./appTools";
import type { FileToolsHost } from "./fileTools";
import type { NotificationHost } from "./notifications";

export { freeName } from "./freeName";

/** What only the shell can do for these tools. */
export interface AppToolsHost extends FileToolsHost {
  switchCanvas: AppToolsWindowHost["switchCanvas"];
  topResizable: AppToolsWindowHost["topResizable"];
  resize: AppToolsWindowHost["resize"];
}

function activePage(): ActivePage | null {
  const s = useWorkspaceStore.getState();
  const p = s.packs[s.currentPackId];
  if (!p || p.id === HOME_ID) return p ? { id: p.id, type: p.canvasType ?? "home", title: p.title, empty: true } : null;
  const type = p.canvasType ?? "doc";
  return { id: p.id, type, title: p.title || "Untitled", empty: JSON.stringify(p.content ?? null) === JSON.stringify(defaultContentOf(type) ?? null) };
}

const notificationHost: NotificationHost = {
  recordPrint: (count) => {
    const page = useWorkspaceStore.getState().currentPackId;
    if (page && page !== HOME_ID) recordPageTrail(page, { dir: "out", door: "os-print", format: "html", bytes: 0, note: `${count} notification(s)`, at: Date.now() });
  },
  toast: (text) => toast(text, 3000),
  compose: (f) => compose({ to: f.to, subject: f.subject, body: f.body }),
  activePage: () => {
    const p = activePage();
    return p ? { type: p.type, id: p.id } : null;
  },
  appendToDoc: async (pageId, markdown) => {
    // The document pipeline (and its editor schema) loads with the first write.
    const { insertMarkdownIntoPage } = await import("../doc/ops/mutateTools");
    const r = insertMarkdownIntoPage(pageId, markdown, {}, undefined, { tool: "agent_tools_notification_copy_notification_to_doc_headed", op: "append", whole: false });
    return r.landed ? null : r.refusal;
  },
};

/** An image described by the hub's text connector when the hub says it sees images; null without one. */
export async function describeWithHub(image: { b64: string; mime: string }, prompt: string): Promise<string | null> {
  const hub = getZanuHubConfig();
  const target = getZanuTextTarget();
  if (!hub || !target || !hubDeclaresVision(hub.hubUrl, target.connector, target.model)) return null;
  const reply = await zanuInferClaude(hub, target.connector, [{ role: "user", content: prompt, mediaBlocks: [{ mediaType: image.mime, data: image.b64 }] }], {
    maxTokens: 200,
    ...(target.model ? { model: target.model } : {}),
  });
  return replyTextParts(reply) || reply.slice(0, 400);
}

export function registerAppTools(host: AppToolsHost): void {
  registerToolTableLoader("files", () => import("./fileTools").then((m) => () => m.fileToolTable({ describeImage: describeWithHub, ...host })));
  registerToolTableLoader("workspace", () => import("./workspaceTools").then((m) => m.workspaceToolTable));
  registerToolTableLoader("services", () => import("./serviceTools").then((m) => m.serviceToolTable));
  registerToolTableLoader("diagnostics", () => import("./diagnostics").then((m) => m.diagnosticsToolTable));
  registerToolTableLoader("notifications", () => import("./notifications").then((m) => () => m.notificationToolTable(notificationHost)));
  const windowHost: AppToolsWindowHost = {
    switchCanvas: host.switchCanvas,
    activePage,
    pageIds: () => [...useWorkspaceStore.getState().items],
    topResizable: host.topResizable,
    resize: host.resize,
    screen: () => ({ width: window.innerWidth, height: window.innerHeight }),
    actions: () => listActions(),
    runAction: (id, args) => dispatchByActionId(id, args),
  };
  registerToolTableLoader("app", () => import("./appTools").then((m) => () => m.appToolTable(windowHost)));
  registerTestHooks({
    // One of these tools as a run of that context would call it (through the card and the gate).
    appTool: async (name: string, input: Record<string, unknown>, context: RunContext = "interactive") => {
      const r = await dispatchTool(name, input ?? {}, context, { context, runId: `test-${context}` });
      return typeof r === "string" ? r : JSON.stringify(r);
    },
  });
  // The document tools' export and import folders follow the same grants.
  setAgentFsScope(async () => {
    const home = await homeDir();
    return { home, granted: scopeRoots(home) };
  });
}
