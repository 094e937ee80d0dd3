// The browser's start-up: the two model functions, the agent's headed
// navigation, the prompt bar's navigation router, the canvas's own /goto and
// /find, and the test bridge's browser events.

import type { ToolEntry } from "../agent/tools";
import { registerToolTable } from "../agent/tools";
import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import { registerSnapshotPart, registerTestHandler, whenTestBridgeActive, loadTestHooksWith } from "../services/testBridge";
import { askRouter, registerBrowserFunctions } from "./ai";
import { browserController } from "./controller";
import { readVisits } from "./history";
import { activeTab, addTab, BLANK, freshState, makeTab, type BrowserState } from "./model";
import { looksLikeNavigation, manifestTabs, readRoute, renderManifest, routerPrompt, type RouteAction } from "./router";
import { browserExtractContent } from "../commands/browser";
import { elementRects, iframeSnapshot, startOcclusionWatch } from "./testView";

export const ROUTE_TOAST_MS = 1800;

/** The live text of the first six web tabs, each given 200 ms. */
async function snippets(s: BrowserState): Promise<Record<string, string>> {
  const out: Record<string, string> = {};
  const tabs = s.tabs.filter((t) => t.privacy !== "private" && t.engine === "native").slice(0, 6);
  await Promise.all(
    tabs.map(async (t) => {
      const text = await Promise.race([browserExtractContent(t.id).then((e) => e.text), new Promise<string>((r) => setTimeout(() => r(""), 200))]).catch(() => "");
      if (text) out[t.id] = text.slice(0, 200);
    }),
  );
  return out;
}

/** Routes a navigation prompt while the browser shows; true when it acted (else the prompt goes on). */
export async function routeBrowserPrompt(prompt: string): Promise<boolean> {
  const c = browserController();
  if (!c || !looksLikeNavigation(prompt)) return false;
  const s = c.state();
  const visits = await readVisits({ limit: 30 }).catch(() => []);
  const tabs = manifestTabs(s.tabs, await snippets(s));
  let action: RouteAction;
  try {
    const answer = await askRouter(routerPrompt(prompt, renderManifest(tabs, visits, Date.now())));
    action = readRoute(answer, { tabIds: tabs.map((t) => t.tabId), historyUrls: visits.map((v) => v.url), prompt });
  } catch (e) {
    console.warn(`[browser] navigator: ${errorText(e).startsWith("Navigator") ? errorText(e) : `LLM call failed: ${errorText(e)}`}`);
    return false;
  }
  if (action.action === "switch") {
    const t = s.tabs.find((x) => x.id === action.tabId)!;
    c.select(t.id);
    toast(`→ ${t.title || t.url}`, ROUTE_TOAST_MS);
    return true;
  }
  if (action.action === "open") {
    const err = c.open(action.url, action.newTab);
    if (err) return false;
    toast(`→ ${action.url}`, ROUTE_TOAST_MS);
    return true;
  }
  return false;
}

/** The canvas's own /goto and /find: a tab whose title or address holds the words, else an address. */
function navigateFromPrompt(target: string, how: "goto" | "find"): boolean {
  const c = browserController();
  if (!c) return false;
  const q = target.toLowerCase();
  const hit = c.state().tabs.find((t) => t.title.toLowerCase().includes(q) || t.url.toLowerCase().includes(q));
  if (hit) return c.select(hit.id);
  if (how === "find") return false;
  return c.open(target, true) === null;
}

function navigateTool(): ToolEntry[] {
  return [
    {
      def: {
        name: "agent_tools_browser_navigate_headed",
        description: "Opens an http or https address in the browser canvas: in the given tab, else in the active one.",
        inputSchema: {
          type: "object",
          properties: { url: { type: "string", description: "An http or https address." }, tabId: { type: "string", description: "A tab id of the browser canvas." } },
          required: ["url"],
        },
      },
      dispatch: (input) => {
        const c = browserController();
        const url = typeof input.url === "string" ? input.url.trim() : "";
        if (!/^https?:\/\//i.test(url)) return "Only web addresses (http or https) open in a tab.";
        if (!c) return "The browser canvas is not open — open it first (say “open the browser”).";
        if (typeof input.tabId === "string" && input.tabId && !c.select(input.tabId)) return `No browser tab ${input.tabId}.`;
        const err = c.open(url, false);
        return err ?? `Opened ${url} in the tab “${activeTab(c.state()).title}”.`;
      },
    },
  ];
}

export interface BrowserHost {
  /** Goes to the browser page (made when there is none). */
  openBrowser(): void;
}

export function registerBrowser(h: BrowserHost): void {
  registerBrowserFunctions();
  registerToolTable("browser", navigateTool);
  (globalThis as { __halmBrowserNavigate?: unknown }).__halmBrowserNavigate = navigateFromPrompt;
  registerSnapshotPart("browser", () => {
    const c = browserController();
    return { tabCount: c ? c.state().tabs.length : null, ...(c?.panel() ? { aiPanel: c.panel() } : {}) };
  });
  registerSnapshotPart("layout", () => ({ elementRects: elementRects(), ...iframeSnapshot() }));
  whenTestBridgeActive(() => void startOcclusionWatch());
  // The benchmark hooks (and bare Readability with them) load in test mode only.
  loadTestHooksWith(() => import("./benchHooks").then((m) => m.registerBrowserBenchHooks()));
  // The canvas takes a moment to mount after the page shows: the events wait for it.
  const withCanvas = async (fn: (c: NonNullable<ReturnType<typeof browserController>>) => void) => {
    h.openBrowser();
    for (let i = 0; i < 100 && !browserController(); i++) await new Promise((r) => setTimeout(r, 50));
    const c = browserController();
    if (c) fn(c);
  };
  registerTestHandler("test:browser:setup", (p) =>
    withCanvas((c) => {
      const urls = Array.isArray(p.urls) ? p.urls.filter((u): u is string => typeof u === "string") : [];
      if (!urls.length) return c.setState(freshState());
      const stamp = Date.now().toString(36);
      const tabs = urls.map((u, i) => ({ ...makeTab(u === BLANK ? BLANK : u, u === BLANK ? "New Tab" : u), id: `test-tab-${stamp}-${i}` }));
      c.setState({ tabs, activeTabId: tabs[0]!.id });
    }),
  );
  registerTestHandler("test:browser:open", () => withCanvas(() => {}));
  registerTestHandler("test:browser:switch-tab", (p) =>
    withCanvas((c) => {
      const tabs = c.state().tabs;
      const id = typeof p.tabId === "string" ? p.tabId : typeof p.index === "number" ? tabs[p.index]?.id : undefined;
      if (id) c.select(id);
    }),
  );
  registerTestHandler("test:browser:navigate-active", (p) => withCanvas((c) => void c.open(typeof p.url === "string" ? p.url : "", false)));
  registerTestHandler("test:browser:new-tab", () => withCanvas((c) => c.setState(addTab(c.state()))));
  registerTestHandler("test:browser:summarise", () => withCanvas((c) => c.summarise()));
}
