import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { registerAction, routePrompt, setupRouterKernel } from "./lane";
import { resetRouter } from "./lane.test-support";
import { BOTH_OFF_WARNING, RoutingSettings } from "./RoutingSettings";
import { LLM_ROUTE_CACHE_KEY, loadRouterSettings } from "./settings";
import { setForegroundRunner } from "./seam";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("the routing settings section", () => {
  let host: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    localStorage.clear();
    resetRouter();
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  const box = (label: string) => [...host.querySelectorAll("label")].find((l) => l.textContent === label)!.querySelector("input")!;

  it("shows the statistics, keeps the switches, warns when both LLM tiers are off and clears the route cache", async () => {
    registerAction({ id: "tasks.show", surface: "*", label: "Show tasks", description: "Shows the tasks of the user today", examples: ["show tasks", "my tasks", "list tasks"], flow: "out", effects: [{ kind: "read", reversibility: "free" }], patterns: [/^show my tasks$/i], handler: () => ({ kind: "acted" }) });
    await setupRouterKernel();
    act(() => root.render(<RoutingSettings />));
    expect(host.textContent).toContain("No actions dispatched yet.");
    act(() => root.unmount());

    setForegroundRunner(() => undefined);
    await routePrompt("show my tasks", { surface: "home" });
    await routePrompt("write me a poem about autumn leaves", { surface: "home" });
    setForegroundRunner(null);
    root = createRoot(host);
    act(() => root.render(<RoutingSettings />));
    expect(host.textContent).toContain("2 prompts routed · pass rate 50%");
    expect(host.textContent).toContain("tasks.show · 1");
    expect(host.textContent).not.toContain(BOTH_OFF_WARNING);

    for (const label of ["Tier 1 — local LLM classify", "Tier 1 — remote LLM fallback"]) {
      const input = box(label);
      if (input.checked) act(() => input.click());
    }
    expect(host.textContent).toContain(BOTH_OFF_WARNING);
    expect(loadRouterSettings()).toMatchObject({ quorinLocalLlmEnabled: false, quorinRemoteLlmEnabled: false, version: 2 });

    localStorage.setItem(LLM_ROUTE_CACHE_KEY, "{}");
    act(() => [...host.querySelectorAll("button")].find((b) => b.textContent === "Clear LLM route cache")!.click());
    expect(localStorage.getItem(LLM_ROUTE_CACHE_KEY)).toBeNull();
  });
});
