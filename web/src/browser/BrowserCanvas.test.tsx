// The browser canvas inside the real viewport and workspace store, with the
// shell's transport scripted: what the tab views report reaches the saved page.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { registerFunction } from "../actions/registry";
import { registerCanvas } from "../canvas/registry";
import { BROWSER_NAVIGATED, BROWSER_SELECTION } from "../commands/browser";
import { openSurface } from "../ops/navigate";
import { CanvasViewport } from "../shell/CanvasViewport";
import { useWorkspaceStore } from "../store/workspaceStore";
import { installScriptedShell, type ScriptedShell } from "../test/scriptedShell";
import { freshWorkspace } from "../test/workspace";
import { browserController } from "./controller";
import { browserCanvas, handleBrowserTool } from "./kind";
import { makeTab, type BrowserState } from "./model";

const ACT = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };

let root: Root;
let host: HTMLDivElement;
let shell: ScriptedShell;
let pageId: string;

const saved = () => useWorkspaceStore.getState().packs[pageId]!.content as BrowserState;
const onScreen = () => [...host.querySelectorAll(".browser-tab-title")].map((b) => b.textContent);
/** The next turn of the event loop: by then React has run the render it scheduled. */
const nextTask = () => new Promise<void>((r) => setTimeout(r, 0));

const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 50))));

async function until(what: () => boolean) {
  for (let i = 0; i < 200 && !what(); i++) await act(async () => void (await new Promise((r) => setTimeout(r, 10))));
  expect(what()).toBe(true);
}

beforeEach(async () => {
  ACT.IS_REACT_ACT_ENVIRONMENT = true;
  freshWorkspace();
  shell = installScriptedShell({
    browser_create_webview: () => null,
    browser_set_bounds: () => null,
    browser_set_visible: () => null,
    browser_destroy: () => null,
    intent_journal_append: () => null,
    write_secret_file: () => null,
  });
  registerCanvas(browserCanvas);
  pageId = openSurface("browser");
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(<CanvasViewport />));
  await until(() => browserController() !== null);
});

afterEach(async () => {
  ACT.IS_REACT_ACT_ENVIRONMENT = true;
  await act(async () => root.unmount());
  host.remove();
  shell.remove();
});

describe("the tab views' loads reach the saved page", () => {
  // The shell runs each report as a script of its own; after each, the page's
  // microtasks run (the viewport re-renders the canvas there when the store
  // changes), while the canvas's own state update waits for a later task.
  const cases: Array<[name: string, order: number[], oneScript: boolean]> = [
    ["the first tab's load, then the second's", [0, 1], false],
    ["the second tab's load, then the first's", [1, 0], false],
    ["both loads in one script", [0, 1], true],
  ];
  it.each(cases)("two tabs set up together both keep their loaded titles: %s", async (_name, order, oneScript) => {
    const a = { ...makeTab("http://127.0.0.2/one", "http://127.0.0.2/one"), id: "test-tab-a" };
    const b = { ...makeTab("http://127.0.0.2/tides", "http://127.0.0.2/tides"), id: "test-tab-b" };
    await act(async () => browserController()!.setState({ tabs: [a, b], activeTabId: a.id }));
    await until(() => shell.calls.filter((c) => c.cmd === "browser_create_webview").length === 2);

    const loads = [
      { tabId: a.id, url: a.url, title: "Garden Notes" },
      { tabId: b.id, url: b.url, title: "Tides Explained" },
    ];
    // Outside act, so React schedules its work as it does in the window.
    ACT.IS_REACT_ACT_ENVIRONMENT = false;
    for (const i of order) {
      shell.emit(BROWSER_NAVIGATED, loads[i]);
      if (!oneScript) await Promise.resolve();
    }
    await nextTask();
    ACT.IS_REACT_ACT_ENVIRONMENT = true;

    await settle();
    expect(onScreen()).toEqual(["Garden Notes", "Tides Explained"]);
    expect(saved().tabs.map((t) => t.title)).toEqual(["Garden Notes", "Tides Explained"]);
    expect(saved().activeTabId).toBe(a.id);
  });
});

describe("Forward", () => {
  it("leads somewhere only when the tab's view says it has pages ahead", async () => {
    const a = { ...makeTab("http://127.0.0.2/one", "http://127.0.0.2/one"), id: "test-tab-fwd" };
    await act(async () => browserController()!.setState({ tabs: [a], activeTabId: a.id }));
    await until(() => shell.calls.some((c) => c.cmd === "browser_create_webview"));
    const forward = () => host.querySelector<HTMLButtonElement>('button[aria-label="Forward"]')!;
    await act(async () => shell.emit(BROWSER_NAVIGATED, { tabId: a.id, url: a.url, title: "One", canGoBack: false, canGoForward: false }));
    await settle();
    expect(forward().disabled).toBe(true);
    await act(async () => shell.emit(BROWSER_NAVIGATED, { tabId: a.id, url: "http://127.0.0.2/zero", title: "Zero", canGoBack: false, canGoForward: true }));
    await settle();
    expect(forward().disabled).toBe(false);
  });
});

describe("Quote in document", () => {
  it("puts the quote with its source into the document itself and shows it", async () => {
    const a = { ...makeTab("http://127.0.0.2/tides", "http://127.0.0.2/tides"), id: "test-tab-quote" };
    await act(async () => browserController()!.setState({ tabs: [a], activeTabId: a.id }));
    await until(() => shell.calls.some((c) => c.cmd === "browser_create_webview"));
    await act(async () => shell.emit(BROWSER_NAVIGATED, { tabId: a.id, url: a.url, title: "Tides Explained" }));
    await act(async () => shell.emit(BROWSER_SELECTION, { tabId: a.id, text: "The moon pulls the sea." }));
    await settle();
    const r = await act(async () => handleBrowserTool("browser-to-doc", { getJson: () => saved() } as never));
    expect(r).toEqual({ handled: true, prompt: "", context: "" });
    // The document writer loads with the first quote: the quote lands once it has.
    const current = () => {
      const ws = useWorkspaceStore.getState();
      return ws.packs[ws.currentPackId]!;
    };
    await until(() => JSON.stringify(current().content).includes("blockquote"));
    const doc = current();
    expect(doc.canvasType).toBe("doc");
    const text = JSON.stringify(doc.content);
    expect(text).toContain('"blockquote"');
    expect(text).toContain("The moon pulls the sea.");
    expect(text).toContain('"href":"http://127.0.0.2/tides"');
  });
});

describe("the AI panel", () => {
  it("shows the summary's Markdown rendered, with raw HTML kept as text", async () => {
    registerFunction("browser-test", {
      id: "summary.summarize",
      label: "Summarise",
      handler: () => ({ summary: "", output: { markdown: "**Tides** follow the moon:\n\n- high water\n- low water <img src=x onerror=alert(1)>" } }),
    }, { allowReplace: true });
    shell.remove();
    shell = installScriptedShell({
      browser_create_webview: () => null,
      browser_set_bounds: () => null,
      browser_set_visible: () => null,
      browser_destroy: () => null,
      intent_journal_append: () => null,
      write_secret_file: () => null,
      browser_extract_content: () => ({ url: "http://127.0.0.2/tides", title: "Tides Explained", text: "Tides rise and fall twice a day.", selection: "" }),
    });
    const a = { ...makeTab("http://127.0.0.2/tides", "http://127.0.0.2/tides"), id: "test-tab-ai", engine: "native" as const };
    await act(async () => browserController()!.setState({ tabs: [a], activeTabId: a.id }));
    await until(() => shell.calls.some((c) => c.cmd === "browser_create_webview"));
    await act(async () => shell.emit(BROWSER_NAVIGATED, { tabId: a.id, url: a.url, title: "Tides Explained" }));
    await act(async () => void window.dispatchEvent(new CustomEvent("browser:open-ai-panel", { detail: { autoRun: "tldr" } })));
    await until(() => !!host.querySelector(".browser-ai-answer strong"));
    const answer = host.querySelector(".browser-ai-answer")!;
    expect(answer.querySelector("pre")).toBeNull();
    expect(answer.querySelector("strong")!.textContent).toBe("Tides");
    expect([...answer.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["high water", "low water <img src=x onerror=alert(1)>"]);
    expect(answer.querySelector("img")).toBeNull();
  });
});
