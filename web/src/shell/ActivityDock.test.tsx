import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { agentStart, requestConfirm, setPoppedOut, useAgentActivityCenter } from "../agent/activity";
import { resetActivityCenter } from "../agent/activity/store.test-support";
import { markSourceUnreachable, useUnreachableStore } from "../net/health";
import { ActivityChip, ActivityDock } from "./ActivityDock";
import { ErrorBadge } from "./TopBar";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  localStorage.clear();
  resetActivityCenter();
  useUnreachableStore.setState({ sources: {} });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() =>
    root.render(
      <>
        <ActivityChip />
        <ErrorBadge />
        <ActivityDock />
      </>,
    ),
  );
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const chip = () => host.querySelector<HTMLButtonElement>(".activity-chip");
const dock = () => host.querySelector(".activity-dock .activity-center");

describe("the activity chip and dock", () => {
  it("shows the chip once there is activity, and opens the centre expanded", () => {
    expect(chip()).toBe(null);
    act(() => void agentStart("plan my week", null, "r1"));
    expect(chip()!.textContent).toBe("Agent working");
    expect(dock()).toBe(null);
    act(() => chip()!.click());
    expect(dock()).not.toBe(null);
    expect(useAgentActivityCenter.getState()).toMatchObject({ isOpen: true, expanded: true });
    act(() => host.querySelector<HTMLButtonElement>('.activity-dock button[aria-label="Close"]')!.click());
    expect(dock()).toBe(null);
  });

  it("names a waiting approval on the chip, and leaves the dock to the pop-out while it is out", () => {
    act(() => {
      void requestConfirm({
        runId: "r",
        tool: { name: "t", description: "d", inputSchema: { type: "object", properties: {} } },
        args: {},
        dispatch: async () => "",
        restage: async (args) => ({ args, description: "d" }),
      });
    });
    expect(chip()!.textContent).toBe("Approval needed");
    expect(dock()).not.toBe(null);
    act(() => setPoppedOut(true));
    expect(dock()).toBe(null);
  });

  it("opens the centre from the error badge", () => {
    act(() => markSourceUnreachable("mail", new Error("refused"), "Mail"));
    const badge = host.querySelector<HTMLButtonElement>(".error-badge")!;
    expect(badge.textContent).toBe("1 connection or error issue");
    expect(badge.title).toBe("1 source unreachable — click for details");
    act(() => markSourceUnreachable("calendar", new Error("refused"), "Calendar"));
    expect(badge.title).toBe("2 sources unreachable — click for details");
    act(() => badge.click());
    expect(dock()).not.toBe(null);
  });
});
