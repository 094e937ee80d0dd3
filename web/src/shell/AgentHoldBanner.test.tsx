import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { publishHolds, useHolds } from "../agent/holds";
import { AgentHoldBanner, HeldPageGuard } from "./AgentHoldBanner";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  useHolds.setState({ holds: {} });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

function render(pageId: string) {
  act(() =>
    root.render(
      <>
        <AgentHoldBanner pageId={pageId} />
        <HeldPageGuard pageId={pageId}>
          <textarea data-testid="editor" />
        </HeldPageGuard>
      </>,
    ),
  );
}

describe("agent hold banner", () => {
  it("shows on a held page only, and says Stopping… once a take-over was asked", () => {
    render("p1");
    expect(host.querySelector("[data-agent-hold]")).toBeNull();
    act(() => publishHolds("r1", ["p1"]));
    expect(host.querySelector("[data-agent-hold]")!.textContent).toBe("An agent is writing this page — stop the run to edit.Take over");
    act(() => useHolds.setState({ holds: { p1: { runId: "r1", stopping: true } } }));
    expect(host.querySelector("button")!.textContent).toBe("Stopping…");
    expect(host.querySelector("button")!.disabled).toBe(true);
  });

  it.each([
    ["keydown", () => new KeyboardEvent("keydown", { key: "a", bubbles: true, cancelable: true })],
    ["paste", () => new Event("paste", { bubbles: true, cancelable: true })],
    ["drop", () => new Event("drop", { bubbles: true, cancelable: true })],
  ])("refuses %s into a held page and lets it through once released", (_name, make) => {
    render("p1");
    act(() => publishHolds("r1", ["p1"]));
    const editor = host.querySelector("textarea")!;
    const held = make();
    editor.dispatchEvent(held);
    expect(held.defaultPrevented).toBe(true);
    act(() => publishHolds("r1", []));
    const free = make();
    host.querySelector("textarea")!.dispatchEvent(free);
    expect(free.defaultPrevented).toBe(false);
  });
});
