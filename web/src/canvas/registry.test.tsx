import { act, createElement, Suspense } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import { canvasFor, registerCanvas, type CanvasProps } from "./registry";

const View = () => createElement("p", null, "the canvas");

async function shown(load: () => Promise<{ default: (p: CanvasProps) => ReturnType<typeof View> }>, type: string): Promise<string> {
  registerCanvas({ type, label: type, load });
  const el = document.createElement("div");
  const root = createRoot(el);
  const Canvas = canvasFor(type)!.Canvas as unknown as () => ReturnType<typeof View>;
  class Catch extends (await import("react")).Component<{ children: unknown }, { failed: boolean }> {
    state = { failed: false };
    static getDerivedStateFromError = () => ({ failed: true });
    render = () => (this.state.failed ? createElement("p", null, "failed") : (this.props.children as never));
  }
  await act(async () => root.render(createElement(Catch, null, createElement(Suspense, { fallback: "loading" }, createElement(Canvas)))));
  await act(async () => new Promise((r) => setTimeout(r, 0)));
  const text = el.textContent ?? "";
  act(() => root.unmount());
  return text;
}

describe("a canvas's chunk", () => {
  it("is fetched once more when it failed to arrive", async () => {
    vi.spyOn(console, "info").mockImplementation(() => {});
    const load = vi.fn().mockRejectedValueOnce(new TypeError("Importing a module script failed.")).mockResolvedValue({ default: View });
    expect(await shown(load, "t-chunk")).toBe("the canvas");
    expect(load).toHaveBeenCalledTimes(2);
  });

  it("is not fetched again when the module itself threw", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const load = vi.fn().mockRejectedValue(new ReferenceError("x is not defined"));
    expect(await shown(load, "t-broken")).toBe("failed");
    expect(load).toHaveBeenCalledTimes(1);
  });
});
