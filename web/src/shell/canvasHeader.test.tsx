import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatchDomAction } from "../core/actionBus";
import { registerCanvasGuide } from "../canvas/guide";
import { KEYS } from "../core/storage/registry";
import { useNotifyPrefs, useToast } from "../core/toast";
import { useWorkspaceStore } from "../store/workspaceStore";
import { freshWorkspace } from "../test/workspace";
import { headerTitle, hintAt, nextEventChip, startsInText, type UpcomingEvent } from "./canvasHeader";
import { FocusPanel } from "./FocusButton";
import { startFocusBlock } from "./focusBlock";
import { resetFocusBlockForTests } from "./focusBlock.test-support";
import { HintRow, NextEventChip } from "./HeaderParts";
import { LeftPanel } from "./LeftPanel";
import { mcpPinnedApps, openPinnedApp, PinnedApps } from "./PinnedApps";
import { registerHeaderSlot, setCanvasAgentsSource, setPinnedAppsSource, setUpcomingEventsSource } from "./seams";
import { CanvasHeader } from "./CanvasHeader";
import { useNetworkModeStore } from "../net/posture";
import { importTooltip, openDocumentFilter } from "./toolsView";
import { ToolsView } from "./ToolsView";
import { setLayers, useLayers, useUiPrefs } from "./layers";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement;
function mount(el: React.ReactElement): HTMLElement {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  act(() => root!.render(el));
  return host;
}
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host?.remove();
  vi.useRealTimers();
});

const buttons = (el: HTMLElement) => Array.from(el.querySelectorAll("button")).map((b) => b.textContent?.trim());

describe("the header's page title", () => {
  it.each([
    ["a title of its own shows", "Settings", "Budget 2027", "settings", "Budget 2027"],
    ["the surface name does not", "Settings", "Settings", "settings", null],
    ["nor the surface name in other case", "Mail", "mail", "email", null],
    ["nor the canvas type", "Document", "doc", "doc", null],
    ["nor an untitled page", "Document", "Untitled page", "doc", null],
    ["nor one beginning with the word untitled", "Spreadsheet", "untitled 3", "sheet", null],
    ["a word that only starts with untitled shows", "Document", "Untitledness", "doc", "Untitledness"],
    ["nor an empty one", "Document", "   ", "doc", null],
    ["nor none", "Calendar", undefined, "calendar", null],
    ["blanks around are trimmed", "Document", "  Trip notes ", "doc", "Trip notes"],
  ])("%s", (_, surface, title, kind, want) => expect(headerTitle(surface, title, kind)).toBe(want));
});

describe("the network pill", () => {
  afterEach(() => {
    registerHeaderSlot("network-pill", null);
    useNetworkModeStore.setState({ mode: "online" });
  });

  it("is the top bar's mode pill, switching the posture on click, until another part fills the slot", () => {
    freshWorkspace();
    useNetworkModeStore.setState({ mode: "online" });
    const el = mount(<CanvasHeader />);
    const pill = el.querySelector<HTMLButtonElement>(".canvas-header .mode-pill");
    expect(pill?.textContent).toBe("Online");
    act(() => pill!.click());
    expect(useNetworkModeStore.getState().mode).toBe("llm-local");
    expect(el.querySelector(".canvas-header .mode-pill")?.textContent).toBe("Local models");
    act(() => registerHeaderSlot("network-pill", () => <span className="other-pill" />));
    expect(el.querySelector(".mode-pill")).toBeNull();
    expect(el.querySelector(".canvas-header .other-pill")).not.toBeNull();
  });
});

describe("the next-event chip", () => {
  const NOW = Date.UTC(2026, 11, 18, 9, 0, 0);
  const at = (min: number, more: Partial<UpcomingEvent> = {}): UpcomingEvent => ({ id: `e${min}`, title: `Event ${min}`, startMs: NOW + min * 60000, ...more });
  it.each([
    [0, "now", true],
    [14, "in 14m", true],
    [15, "in 15m", true],
    [16, "in 16m", false],
    [59, "in 59m", false],
    [60, "in 1h 0m", false],
    [90, "in 1h 30m", false],
    [719, "in 11h 59m", false],
    [720, "in 12h 0m", false],
  ])("an event %d minutes away reads %j (soon: %j)", (min, text, soon) => {
    expect(nextEventChip([at(min)], NOW)).toMatchObject({ text, soon, event: { id: `e${min}` } });
  });
  it.each([
    ["one more than 720 minutes away", [at(721)]],
    ["one already started", [at(-1)]],
    ["an all-day event", [at(30, { allDay: true })]],
    ["no events", []],
  ])("shows nothing for %s", (_, events) => expect(nextEventChip(events, NOW)).toBeNull());
  it("picks the earliest timed event, whatever the order", () => {
    expect(nextEventChip([at(300), at(45), at(10, { allDay: true }), at(90)], NOW)?.event.id).toBe("e45");
  });
  it("half a minute off reads the whole minutes", () => expect(startsInText(Math.floor(14.5))).toBe("in 14m"));

  it("refreshes every 30 s from the calendar source and opens the calendar on click", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    freshWorkspace();
    const source = vi.fn(() => [at(20)]);
    setUpcomingEventsSource(source);
    const el = mount(<NextEventChip />);
    await act(async () => {});
    expect(el.querySelector(".next-event")?.textContent).toBe("Event 20 in 20m");
    expect(el.querySelector(".next-event.soon")).toBeNull();
    await act(async () => {
      vi.advanceTimersByTime(30000 * 10);
    });
    expect(source).toHaveBeenCalledTimes(11);
    expect(el.querySelector(".next-event.soon")?.textContent).toBe("Event 20 in 15m");
    act(() => (el.querySelector(".next-event") as HTMLButtonElement).click());
    const s = useWorkspaceStore.getState();
    expect(s.packs[s.currentPackId]?.canvasType).toBe("calendar");
    setUpcomingEventsSource(null);
  });
});

describe("hints", () => {
  const prompts = ["first", "second", "third"];
  it.each([
    [0, "first"],
    [1, "second"],
    [3, "first"],
    [7, "second"],
  ])("after %d turns the hint is %j", (n, want) => expect(hintAt(prompts, n)).toBe(want));
  it("no prompts, no hint", () => expect(hintAt([], 4)).toBeNull());

  it("cycle every 7000 ms, put a clicked prompt into the prompt bar, and stay off once dismissed", () => {
    vi.useFakeTimers();
    localStorage.clear();
    registerCanvasGuide("test-hints", { capabilities: [], examplePrompts: prompts });
    const seen: unknown[] = [];
    const on = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener("halm:set-prompt", on);
    const el = mount(<HintRow kind="test-hints" />);
    const hint = () => el.querySelector(".hint")?.textContent;
    expect(el.textContent).toContain("Try:");
    expect(hint()).toBe("first");
    act(() => vi.advanceTimersByTime(6999));
    expect(hint()).toBe("first");
    act(() => vi.advanceTimersByTime(1));
    expect(hint()).toBe("second");
    act(() => (el.querySelector(".hint") as HTMLButtonElement).click());
    expect(seen).toEqual([{ value: "second", focus: true }]);
    act(() => (el.querySelector("[title='Don’t show hints']") as HTMLButtonElement).click());
    expect(el.querySelector(".hint-row")).toBeNull();
    expect(localStorage.getItem(KEYS.tryThisDismissed)).toBe("1");
    window.removeEventListener("halm:set-prompt", on);
    act(() => root?.unmount());
    root = null;
    const again = mount(<HintRow kind="test-hints" />);
    expect(again.querySelector(".hint-row")).toBeNull();
  });
});

describe("the focus panel", () => {
  beforeEach(() => {
    resetFocusBlockForTests();
    localStorage.clear();
    useNotifyPrefs.setState({ muted: false });
  });
  afterEach(() => resetFocusBlockForTests());

  it("offers presets, a custom length and muting; then the muted and running states", () => {
    vi.useFakeTimers();
    vi.setSystemTime(Date.UTC(2026, 11, 18, 9, 0, 0));
    const el = mount(<FocusPanel />);
    expect(el.textContent).toContain("Focus for…");
    expect(el.textContent).toContain("A timed block mutes notifications until it ends.");
    expect(buttons(el)).toEqual(["25 min", "50 min", "Start", "Mute until I turn it off"]);
    expect(el.querySelector("label")?.textContent).toContain("Custom");
    expect(el.textContent).toContain("min");
    const input = el.querySelector("input[type=number]") as HTMLInputElement;
    expect([input.min, input.max]).toEqual(["1", "240"]);

    act(() => Array.from(el.querySelectorAll("button")).find((b) => b.textContent === "Mute until I turn it off")!.click());
    expect(el.textContent).toContain("Notifications are muted.");
    expect(el.textContent).toContain("Or start a timed block:");
    expect(buttons(el)).toEqual(["Turn on notifications", "25 min", "50 min"]);

    act(() => startFocusBlock(1));
    expect(el.querySelector(".focus-remaining")?.textContent).toBe("1:00");
    expect(el.textContent).toContain("1:00 left");
    expect(buttons(el)).toEqual(["+5m", "+15m", "End session"]);
    act(() => vi.advanceTimersByTime(30000));
    expect(el.querySelector(".focus-remaining")?.textContent).toBe("0:30");
    act(() => vi.advanceTimersByTime(30000));
    expect(useToast.getState().message).toBe("Focus session complete");
    // Muted before the block, so muted after it.
    expect(el.textContent).toContain("Notifications are muted.");
  });
});

describe("pinned apps", () => {
  afterEach(() => act(() => setPinnedAppsSource(null)));
  it("show nothing while none are pinned", () => {
    setPinnedAppsSource({ list: () => [], open: () => true });
    expect(mount(<PinnedApps />).textContent).toBe("");
  });
  it("list the enabled ones in pinned order under their divider, with the generic glyph when there is no icon", () => {
    setPinnedAppsSource({
      list: () => [
        { id: "b", name: "Board", enabled: true, icon: "data:image/png;base64,AA==" },
        { id: "x", name: "Off", enabled: false },
        { id: "a", name: "Atlas Maps", enabled: true },
      ],
      open: () => true,
    });
    const el = mount(<PinnedApps />);
    expect(el.querySelector(".pinned-label")?.textContent).toBe("Pinned apps");
    expect(Array.from(el.querySelectorAll(".pinned-app")).map((b) => b.getAttribute("aria-label"))).toEqual(["Board", "Atlas Maps"]);
    expect(el.querySelectorAll(".pinned-app img").length).toBe(1);
    expect(el.querySelectorAll(".pinned-app")[1].querySelector(".glyph")?.textContent).toBe("◇");
  });
  it("are the user's pinned MCP apps: one drawn inline opens on the Apps canvas, and unpinning takes it off the rail", async () => {
    const { DEMO_ID, installBuiltinApps, installedApps, useInstalledApps } = await import("../mcp");
    const { useAppInstances } = await import("../mcp/appRuntime");
    freshWorkspace();
    useInstalledApps.setState({ apps: {}, pinned: [] });
    installBuiltinApps();
    installedApps.pin(DEMO_ID);
    setPinnedAppsSource(mcpPinnedApps());
    const el = mount(<PinnedApps />);
    const item = el.querySelector<HTMLButtonElement>(".pinned-app");
    expect(item?.getAttribute("aria-label")).toBe("Halm Demo App");
    await act(async () => item!.click());
    await vi.waitFor(() => expect(useWorkspaceStore.getState().currentPackId).toBe("g-apps"));
    expect(useAppInstances.getState().instances.map((i) => i.appId)).toContain(DEMO_ID);
    act(() => installedApps.unpin(DEMO_ID));
    expect(el.querySelector(".pinned-app")).toBeNull();
  });

  it("tell why a pinned app would not open", async () => {
    const { DEMO_ID, installBuiltinApps, installedApps, useInstalledApps } = await import("../mcp");
    useInstalledApps.setState({ apps: {}, pinned: [] });
    installBuiltinApps();
    installedApps.pin(DEMO_ID);
    useInstalledApps.setState((s) => ({ apps: { ...s.apps, [DEMO_ID]: { ...s.apps[DEMO_ID]!, trustedHash: "builtin:halmdemo@0" } } }));
    useNotifyPrefs.setState({ muted: false });
    await openPinnedApp(mcpPinnedApps(), DEMO_ID);
    expect(useToast.getState().message).toBe('✗ "Halm Demo App" changed since you trusted it — re-approve it before launching.');
    expect(await mcpPinnedApps().open("not-installed")).toBe(false);
  });

  it.each([
    ["an unknown app", () => false, "Unknown app: zz", 2000],
    ["a failure", () => Promise.reject(new Error("server down")), "✗ server down", 3000],
  ])("tell of %s", async (_, open, text, ms) => {
    vi.useFakeTimers();
    useNotifyPrefs.setState({ muted: false });
    await openPinnedApp({ list: () => [], open }, "zz");
    expect(useToast.getState()).toMatchObject({ visible: true, message: text });
    vi.advanceTimersByTime(ms - 1);
    expect(useToast.getState().visible).toBe(true);
    vi.advanceTimersByTime(1);
    expect(useToast.getState().visible).toBe(false);
  });
});

describe("the left panel", () => {
  it.each([
    ["sheet", "Import .csv / .xlsx", "sheet"],
    ["slides", "Import .md / .pptx", "slides"],
    ["doc", "Import .docx / .pdf / .md (+ more with Pandoc)", "doc"],
    ["email", null, "email"],
    ["calendar", null, null],
    ["notes", null, null],
  ])("on %s: import tooltip %j, open-document filter %j", (kind, tip, filter) => {
    expect(importTooltip(kind)).toBe(tip);
    expect(openDocumentFilter(kind)).toBe(filter);
  });

  it("answers halm:leftpanel-view: acted for its views, no-op for any other", () => {
    freshWorkspace();
    mount(<LeftPanel />);
    let answer: unknown;
    act(() => {
      answer = dispatchDomAction("halm:leftpanel-view", { view: "tools" });
    });
    expect(answer).toMatchObject({ kind: "acted" });
    expect(useUiPrefs.getState().leftPanelView).toBe("tools");
    expect(dispatchDomAction("halm:leftpanel-view", { view: "nope" })).toMatchObject({ kind: "noop", reason: "unknown view: nope" });
    expect(dispatchDomAction("halm:leftpanel-view", {})).toMatchObject({ kind: "noop", reason: "unknown view: (none)" });
  });

  it("the Tools view: canvas name in capitals, tools by group, Translate and the agents' empty state", () => {
    registerCanvasGuide("test-tools", {
      capabilities: [],
      examplePrompts: [],
      actions: [{ id: "n", label: "New thing", run: () => {} }],
      aiTools: [{ group: "Write", tools: [{ id: "s", label: "Summarise", icon: "≡", prompt: "Summarise this" }] }],
      toolGrid: true,
    });
    const seen: unknown[] = [];
    const on = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener("halm:set-prompt", on);
    const el = mount(<ToolsView kind="test-tools" />);
    expect(el.querySelector("h4")?.textContent).toBe("TEST-TOOLS");
    expect(el.querySelector(".tool-grid .tool-tile")?.textContent).toContain("Summarise");
    expect(buttons(el)).toContain("New thing");
    expect(el.querySelectorAll(".lang-grid button").length).toBeGreaterThan(0);
    expect((el.querySelector("input[placeholder='Other...']") as HTMLInputElement) !== null).toBe(true);
    expect(el.textContent).toContain("No agents yet — tag one with test-tools");
    const bug = [...el.querySelectorAll("button")].find((b) => b.textContent?.startsWith("Bug Reporter"))!;
    expect(bug.title).toBe('Files a bug to Corvane with full context — app, last run, routing, logs. Or just say "report a bug" anywhere.');
    act(() => bug.click());
    expect(useLayers.getState().report).toBe(true);
    act(() => setLayers({ report: false }));
    act(() => (el.querySelector(".lang-grid button") as HTMLButtonElement).click());
    act(() => (el.querySelector(".tool-tile") as HTMLButtonElement).click());
    expect(seen).toEqual([
      { value: "Translate this page into Spanish", focus: true },
      { value: "Summarise this", focus: true },
    ]);
    window.removeEventListener("halm:set-prompt", on);
  });

  it("the Tools view lists the agents tagged with the canvas once the agents source registers", () => {
    act(() => setCanvasAgentsSource((kind) => (kind === "doc" ? [{ id: "ag", name: "Editor bot", run: () => {} }] : [])));
    const el = mount(<ToolsView kind="doc" />);
    expect(el.querySelector("h4")?.textContent).toBe("DOCUMENT");
    expect(buttons(el)).toContain("Editor bot");
    expect(el.textContent).not.toContain("No agents yet");
    act(() => setCanvasAgentsSource(null));
  });
});
