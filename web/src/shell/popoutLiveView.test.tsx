// A live view popped out of the main window follows the state the main
// window sends to that window, and only that view takes it.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, settle, type FakeShell } from "../test/fakeShell";
import { registerBuiltInOverlays } from "./overlayPlugins";
import { popoutLabel, sendPopoutUpdate } from "./popouts";
import { PopoutRoot } from "./PopoutRoot";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let shell: FakeShell;
let root: Root | null = null;
let host: HTMLElement;

/** This page as the popout window of `instanceId`, showing `pluginId` with `state`. */
async function popout(instanceId: string, pluginId: string, state: unknown): Promise<HTMLElement> {
  history.replaceState(null, "", `/?popout=${encodeURIComponent(instanceId)}`);
  sessionStorage.setItem("halm:popout-payload", JSON.stringify({ pluginId, state, baseFrame: { title: "View" } }));
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(<PopoutRoot />));
  await act(() => settle());
  return host;
}

beforeEach(() => {
  registerBuiltInOverlays();
  // The core delivers an event sent to a window to the listeners of that window only; this page is "popout-e2e_view_1".
  shell = installFakeShell({
    "plugin:event|emit_to": (a) => void (a.target === "popout-e2e_view_1" && shell.emit(String(a.event), a.payload)),
    "plugin:window|close": () => null,
    fit_popout: () => null,
  });
});
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  host?.remove();
  shell.remove();
  sessionStorage.clear();
  history.replaceState(null, "", "/");
});

describe("a popped-out live view", () => {
  it("shows the state the main window sends to its window and ignores what is sent to another", async () => {
    const el = await popout("e2e.view-1", "state.view", { hello: "from the main window" });
    const shown = () => JSON.parse(el.querySelector("[data-payload]")!.textContent!);
    expect(shown()).toEqual({ hello: "from the main window" });
    await act(async () => void (await sendPopoutUpdate(popoutLabel("e2e.view-1"), { count: 2 })));
    await act(() => settle());
    expect(shown()).toEqual({ hello: "from the main window", count: 2 });
    await act(async () => void (await sendPopoutUpdate(popoutLabel("e2e.view-2"), { count: 3 })));
    await act(() => settle());
    expect(shown()).toEqual({ hello: "from the main window", count: 2 });
  });

  it("leaves a view that is not live as it opened", async () => {
    const el = await popout("e2e.view-1", "prompt.summary", { text: "Kept as it was." });
    await act(async () => void (await sendPopoutUpdate(popoutLabel("e2e.view-1"), { text: "Changed" })));
    await act(() => settle());
    expect(el.textContent).toContain("Kept as it was.");
  });
});
