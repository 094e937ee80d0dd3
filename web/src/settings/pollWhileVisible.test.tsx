import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it, vi } from "vitest";
import { usePollWhileVisible } from "./Dashboard";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let visibility: DocumentVisibilityState = "visible";
Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
const setVisibility = (v: DocumentVisibilityState) => {
  visibility = v;
  document.dispatchEvent(new Event("visibilitychange"));
};
afterEach(() => {
  vi.useRealTimers();
  visibility = "visible";
});

function Poller({ fn }: { fn: () => void }) {
  usePollWhileVisible(fn, 1000);
  return null;
}

it("polls every second while the dashboard is mounted and the window visible, and not at all otherwise", () => {
  vi.useFakeTimers();
  const fn = vi.fn();
  const host = document.createElement("div");
  const root = createRoot(host);
  act(() => root.render(<Poller fn={fn} />));
  expect(fn).toHaveBeenCalledTimes(1);
  act(() => vi.advanceTimersByTime(3000));
  expect(fn).toHaveBeenCalledTimes(4);

  act(() => setVisibility("hidden"));
  act(() => vi.advanceTimersByTime(10000));
  expect(fn).toHaveBeenCalledTimes(4);

  // Coming back polls at once, then every second again.
  act(() => setVisibility("visible"));
  expect(fn).toHaveBeenCalledTimes(5);
  act(() => vi.advanceTimersByTime(1000));
  expect(fn).toHaveBeenCalledTimes(6);

  act(() => root.unmount());
  act(() => vi.advanceTimersByTime(10000));
  act(() => setVisibility("visible"));
  expect(fn).toHaveBeenCalledTimes(6);
  expect(vi.getTimerCount()).toBe(0);
});
