import { act, createElement } from "react";
import { freshWorkspace } from "../test/workspace";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const files = vi.hoisted(() => ({ save: vi.fn(async () => {}), exported: vi.fn(async () => {}) }));
vi.mock("./fileActions", () => ({
  saveWorkspaceFile: files.save,
  exportWorkspace: files.exported,
  importArchive: vi.fn(async () => {}),
  openDocument: vi.fn(async () => {}),
}));

import { onDomAction, acted } from "../core/actionBus";
import { useToast } from "../core/toast";
import { useWorkspaceStore } from "../store/workspaceStore";
import { setLayers, useLayers } from "./layers";
import { openOverlay, useOverlayStack } from "./overlays";
import { SHORTCUTS, chord, chordText, installShortcuts, matches, shortcutFor, shortcutHandler, type Chord, type Shortcut } from "./shortcuts";
import { SWITCHER_PLUGIN } from "./WorkspaceSwitcher";

type Press = { key: string; code?: string; ctrlKey?: boolean; metaKey?: boolean; shiftKey?: boolean; altKey?: boolean };
const ctrl = (key: string, more: Partial<Press> = {}): Press => ({ key, ctrlKey: true, ...more });
const full = (p: Press) => ({ code: "", ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...p });

function press(p: Press, target: EventTarget = window): KeyboardEvent {
  const ev = new KeyboardEvent("keydown", { ...full(p), bubbles: true, cancelable: true });
  target.dispatchEvent(ev);
  return ev;
}

describe("which row a key press asks for", () => {
  it.each<[string, Press, string | null]>([
    ["Ctrl+S", ctrl("s"), "app.save"],
    ["Ctrl+Shift+E", ctrl("E", { shiftKey: true }), "app.export"],
    ["Ctrl+,", ctrl(",", { code: "Comma" }), "app.settings"],
    ["Ctrl+, on a layout that reports another key", ctrl(";", { code: "Comma" }), "app.settings"],
    ["Ctrl+Shift+C", ctrl("C", { shiftKey: true }), "app.copy_markdown"],
    ["Ctrl+Shift+F", ctrl("F", { shiftKey: true }), "app.focus_mode"],
    ["Ctrl+? (Shift+/ on the keyboard)", ctrl("?", { shiftKey: true }), "app.shortcuts"],
    ["Ctrl+Shift+/ reported as /", ctrl("/", { shiftKey: true }), "app.shortcuts"],
    ["Ctrl+K", ctrl("k"), "app.palette"],
    ["Ctrl+Shift+U", ctrl("U", { shiftKey: true }), "app.check_updates"],
    ["Ctrl+O", ctrl("o"), "app.switch_workspace"],
    ["Ctrl+O with Caps Lock", ctrl("O"), "app.switch_workspace"],
    ["Cmd+O", { key: "o", metaKey: true }, "app.switch_workspace"],
    ["Escape", { key: "Escape" }, "app.escape"],
    ["Ctrl+Z", ctrl("z"), "app.undo"],
    ["Ctrl+Shift+Z", ctrl("Z", { shiftKey: true }), "app.redo"],
    ["Ctrl+Y", ctrl("y"), "app.redo"],
    ["Ctrl+Shift+O", ctrl("O", { shiftKey: true }), null],
    ["Ctrl+Alt+O", ctrl("o", { altKey: true }), null],
    ["O alone", { key: "o" }, null],
    ["S alone", { key: "s" }, null],
    ["Ctrl+Shift+S", ctrl("S", { shiftKey: true }), null],
    ["Ctrl+Shift+K", ctrl("K", { shiftKey: true }), null],
    ["Ctrl+/", ctrl("/"), "app.focus_prompt"],
    ["Ctrl+Shift+R", ctrl("R", { shiftKey: true }), "app.review_mode"],
    ["Ctrl+Escape", ctrl("Escape"), null],
  ])("%s", (_name, p, want) => {
    expect(shortcutFor(full(p))?.action ?? null).toBe(want);
  });
});

describe("the table", () => {
  it("reads and writes its key texts", () => {
    const cases: Array<[string, Chord]> = [
      ["Ctrl+S", { mod: true, shift: false, key: "s" }],
      ["Ctrl+Shift+E", { mod: true, shift: true, key: "e" }],
      ["Esc", { mod: false, shift: false, key: "escape" }],
      ["Ctrl+,", { mod: true, shift: false, key: "," }],
      ["Ctrl+?", { mod: true, shift: false, key: "?" }],
    ];
    for (const [text, c] of cases) {
      expect(chord(text), text).toEqual(c);
      expect(chordText(c), text).toBe(text);
    }
  });

  it("lists each key once", () => {
    const texts = SHORTCUTS.flatMap((s) => s.keys.map(chordText));
    expect(new Set(texts).size).toBe(texts.length);
  });

  it("handles every listed key, and only listed keys", () => {
    const ran: string[] = [];
    const spyTable: Shortcut[] = SHORTCUTS.map((s) => ({ ...s, run: () => void ran.push(s.action) }));
    const on = shortcutHandler(spyTable);
    // Every listed chord runs its own row.
    for (const s of SHORTCUTS) {
      for (const c of s.keys) {
        ran.length = 0;
        const ev = new KeyboardEvent("keydown", {
          key: c.key === "escape" ? "Escape" : c.key === "?" ? "?" : c.shift ? c.key.toUpperCase() : c.key,
          ctrlKey: c.mod,
          shiftKey: c.shift || c.key === "?",
          cancelable: true,
        });
        on(ev);
        expect(ran, chordText(c)).toEqual([s.action]);
        expect(ev.defaultPrevented, chordText(c)).toBe(true);
      }
    }
    // Every key the handler acts on is one the table lists for that row.
    const keys = [..."abcdefghijklmnopqrstuvwxyz0123456789/?,.;'[]-=`", "Escape", "Enter", "Tab", "ArrowUp", "F1"];
    for (const key of keys) {
      for (const mod of [false, true]) {
        for (const shiftKey of [false, true]) {
          for (const altKey of [false, true]) {
            ran.length = 0;
            const typed = shiftKey && key.length === 1 ? key.toUpperCase() : key;
            const ev = new KeyboardEvent("keydown", { key: typed, ctrlKey: mod, shiftKey, altKey, cancelable: true });
            on(ev);
            if (!ran.length) continue;
            const row = SHORTCUTS.find((s) => s.action === ran[0])!;
            expect(
              row.keys.some((c) => matches(ev, c)),
              `${mod ? "Ctrl+" : ""}${shiftKey ? "Shift+" : ""}${altKey ? "Alt+" : ""}${key}`,
            ).toBe(true);
            expect(altKey).toBe(false);
          }
        }
      }
    }
  });

  it("leaves undo and redo to a focused text field, and nothing else", () => {
    const ran: string[] = [];
    const on = shortcutHandler(SHORTCUTS.map((s) => ({ ...s, run: () => void ran.push(s.action) })));
    const field = document.createElement("textarea");
    document.body.append(field);
    field.focus();
    try {
      for (const p of [ctrl("z"), ctrl("Z", { shiftKey: true }), ctrl("y")]) {
        const ev = new KeyboardEvent("keydown", { ...full(p), cancelable: true });
        on(ev);
        expect(ev.defaultPrevented).toBe(false);
      }
      on(new KeyboardEvent("keydown", { key: "s", ctrlKey: true, cancelable: true }));
      expect(ran).toEqual(["app.save"]);
    } finally {
      field.remove();
    }
  });
});

describe("what each listed shortcut does", () => {
  let off: () => void;
  beforeEach(() => {
    freshWorkspace();
    useOverlayStack.setState({ stack: [] });
    setLayers({ sheet: false, palette: false, config: false, report: false, focusMode: false });
    files.save.mockClear();
    files.exported.mockClear();
    off = installShortcuts();
  });
  afterEach(() => off());

  // One check per row: a row added to the table without a check here fails
  // the last test, so the sheet never lists a key that does nothing.
  const EFFECTS: Record<string, () => Promise<void> | void> = {
    "app.save": () => {
      press(ctrl("s"));
      expect(files.save).toHaveBeenCalledTimes(1);
    },
    "app.export": () => {
      // The export dialog opens; the workspace export is one of its choices.
      press(ctrl("E", { shiftKey: true }));
      expect(useLayers.getState().exportDialog).toBe(true);
      setLayers({ exportDialog: false });
    },
    "app.copy_markdown": async () => {
      const written: string[] = [];
      Object.defineProperty(navigator, "clipboard", { value: { writeText: async (t: string) => void written.push(t) }, configurable: true });
      press(ctrl("C", { shiftKey: true }));
      await vi.waitFor(() => expect(written).toHaveLength(1));
      expect(written[0].startsWith("# Untitled page\n\n")).toBe(true);
    },
    "app.focus_prompt": () => {
      const field = document.createElement("textarea");
      field.setAttribute("aria-label", "AI prompt");
      document.body.appendChild(field);
      try {
        press(ctrl("/"));
        expect(document.activeElement).toBe(field);
      } finally {
        field.remove();
      }
    },
    "app.review_mode": () => {
      press(ctrl("R", { shiftKey: true }));
      expect(useLayers.getState().reviewMode).toBe(true);
      press(ctrl("R", { shiftKey: true }));
      expect(useLayers.getState().reviewMode).toBe(false);
    },
    "app.focus_mode": () => {
      press(ctrl("F", { shiftKey: true }));
      expect(useLayers.getState().focusMode).toBe(true);
      press(ctrl("F", { shiftKey: true }));
      expect(useLayers.getState().focusMode).toBe(false);
    },
    "app.settings": () => {
      press(ctrl(",", { code: "Comma" }));
      const s = useWorkspaceStore.getState();
      expect(s.packs[s.currentPackId]?.canvasType).toBe("settings");
    },
    "app.shortcuts": () => {
      press(ctrl("?", { shiftKey: true }));
      expect(useLayers.getState().sheet).toBe(true);
    },
    "app.switch_workspace": () => {
      press(ctrl("o"));
      expect(useOverlayStack.getState().stack.map((o) => o.pluginId)).toEqual([SWITCHER_PLUGIN]);
    },
    "app.palette": () => {
      press(ctrl("k"));
      expect(useLayers.getState().palette).toBe(true);
    },
    "app.check_updates": () => {
      press(ctrl("U", { shiftKey: true }));
      expect(useToast.getState().message).toBe("Checking for updates…");
    },
    "app.escape": () => {
      setLayers({ sheet: true });
      openOverlay({ instanceId: "ov-x", pluginId: "audit.history", state: null, baseFrame: null });
      expect(press({ key: "Escape" }).defaultPrevented).toBe(true);
      expect(useLayers.getState().sheet).toBe(false);
      expect(useOverlayStack.getState().stack).toHaveLength(1);
      press({ key: "Escape" });
      expect(useOverlayStack.getState().stack).toHaveLength(0);
      // With nothing open, Escape is left to the page.
      expect(press({ key: "Escape" }).defaultPrevented).toBe(false);
    },
    "app.undo": () => {
      const ops: unknown[] = [];
      const stop = onDomAction<{ op: string }>("halm:history", (ev) => {
        ops.push(ev.detail.op);
        return acted("x");
      });
      press(ctrl("z"));
      stop();
      expect(ops).toEqual(["undo"]);
    },
    "app.redo": () => {
      const ops: unknown[] = [];
      const stop = onDomAction<{ op: string }>("halm:history", (ev) => {
        ops.push(ev.detail.op);
        return acted("x");
      });
      press(ctrl("Z", { shiftKey: true }));
      press(ctrl("y"));
      stop();
      expect(ops).toEqual(["redo", "redo"]);
    },
  };

  it.each(SHORTCUTS.map((s) => [s.action]))("%s", async (action) => {
    const check = EFFECTS[action];
    expect(check, `no check of what ${action} does`).toBeDefined();
    await check();
  });

  it("Ctrl+O closes the switcher again, wherever it sits in the overlay stack, and leaves a key another handler took", () => {
    const plugins = () => useOverlayStack.getState().stack.map((o) => o.pluginId);
    press(ctrl("o"));
    press(ctrl("o"));
    expect(plugins()).toEqual([]);
    press(ctrl("o"));
    openOverlay({ instanceId: "ov-log", pluginId: "audit.history", state: null, baseFrame: null });
    press(ctrl("o"));
    expect(plugins()).toEqual(["audit.history"]);
    const taken = new KeyboardEvent("keydown", { key: "o", ctrlKey: true, cancelable: true });
    taken.preventDefault();
    window.dispatchEvent(taken);
    expect(plugins()).toEqual(["audit.history"]);
  });

  it("the sheet shows the table's rows in order, Ctrl+O among them", async () => {
    const { ShortcutSheet } = await import("./ShortcutSheet");
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(createElement(ShortcutSheet)));
    const rowsOf = (sel: string) => [...host.querySelectorAll(sel)].map((tr) => [tr.querySelector("th")!.textContent, tr.querySelector("td")!.textContent]);
    const rows = rowsOf("table:not(.shortcuts-shared) tr");
    expect(rows.slice(0, 16)).toEqual([
      ["Ctrl+/", "Focus prompt bar"],
      ["Ctrl+S", "Save document"],
      ["Ctrl+Shift+E", "Export"],
      ["Ctrl+Shift+C", "Copy page as markdown"],
      ["Ctrl+Shift+R", "Toggle review mode"],
      ["Ctrl+Shift+F", "Toggle focus mode"],
      ["Ctrl+,", "Settings"],
      ["Ctrl+?", "This shortcut list"],
      ["/", "Slash commands"],
      ["↵", "Send prompt / select command"],
      ["Ctrl+↵", "Accept AI response"],
      ["Esc", "Dismiss / cancel"],
      ["Ctrl+B", "Bold"],
      ["Ctrl+I", "Italic"],
      ["Ctrl+Z", "Undo"],
      ["Ctrl+Shift+ZCtrl+Y", "Redo"],
    ]);
    // Every other binding of the shell is listed after them.
    expect(rows.slice(16).map((r) => r[1]).sort()).toEqual(["Check for updates", "Command palette", "Switch workspace"]);
    // Keys the document editor also binds say who takes them where.
    expect(rowsOf("table.shortcuts-shared tr")).toContainEqual(["Ctrl+K", "Inline rewrite with focus in the document with text selected; Command palette elsewhere"]);
    await act(async () => root.unmount());
    host.remove();
  });
});

describe("copying to the clipboard", () => {
  it("says it copied only when the clipboard took the text", async () => {
    const { copyWithNotice } = await import("./clipboard");
    const clip = Object.getOwnPropertyDescriptor(navigator, "clipboard");
    const withClipboard = (c: unknown) => Object.defineProperty(navigator, "clipboard", { value: c, configurable: true });
    try {
      const written: string[] = [];
      withClipboard({ writeText: async (t: string) => void written.push(t) });
      expect(await copyWithNotice("# Plan")).toBe(true);
      expect(written).toEqual(["# Plan"]);
      expect(useToast.getState().message).toBe("Copied to clipboard");
      withClipboard({ writeText: () => Promise.reject(new Error("Write permission denied.")) });
      expect(await copyWithNotice("# Plan")).toBe(false);
      expect(useToast.getState().message).toBe("Couldn't copy to the clipboard — Write permission denied.");
      withClipboard(undefined);
      expect(await copyWithNotice("# Plan")).toBe(false);
      expect(useToast.getState().message).toBe("Couldn't copy to the clipboard — no clipboard in this window");
    } finally {
      if (clip) Object.defineProperty(navigator, "clipboard", clip);
      else delete (navigator as { clipboard?: unknown }).clipboard;
    }
  });
});

describe("the palette", () => {
  it("runs the row picked with the arrows and Enter, and closes", async () => {
    const { Palette } = await import("./Palette");
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    useOverlayStack.setState({ stack: [] });
    setLayers({ palette: true, sheet: false });
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(createElement(Palette)));
    const input = host.querySelector<HTMLInputElement>("input")!;
    expect(document.activeElement).toBe(input);
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, "s");
    await act(async () => void input.dispatchEvent(new Event("input", { bubbles: true })));
    const labels = [...host.querySelectorAll("[role=option] span")].map((e) => e.textContent);
    const target = labels.indexOf("This shortcut list");
    expect(target).toBeGreaterThan(0);
    for (let i = 0; i < target; i++) await act(async () => void input.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true, cancelable: true })));
    expect(host.querySelector("[aria-selected=true] span")?.textContent).toBe("This shortcut list");
    await act(async () => void input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true })));
    expect(useLayers.getState()).toMatchObject({ palette: false, sheet: true });
    await act(async () => root.unmount());
    host.remove();
    setLayers({ sheet: false });
  });
});
