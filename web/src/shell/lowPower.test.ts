// Low-power mode is applied at once and follows the preference and the system's motion setting.
import { afterEach, describe, expect, it, vi } from "vitest";
import { installLowPowerMode, useUiPrefs } from "./layers";

afterEach(() => {
  vi.unstubAllGlobals();
  useUiPrefs.setState({ lowPowerMode: "auto" });
});

function systemMotion(reduced: boolean) {
  const listeners = new Set<() => void>();
  const mq = { matches: reduced, addEventListener: (_: string, f: () => void) => listeners.add(f), removeEventListener: (_: string, f: () => void) => listeners.delete(f) };
  vi.stubGlobal("matchMedia", () => mq);
  return { set: (v: boolean) => ((mq.matches = v), listeners.forEach((f) => f())), listeners };
}

describe("low-power mode", () => {
  it.each([
    ["on", false, true],
    ["on", true, true],
    ["off", true, false],
    ["auto", true, true],
    ["auto", false, false],
  ])("%s with reduced motion %s → stilled %s", (mode, reduced, stilled) => {
    systemMotion(reduced);
    useUiPrefs.setState({ lowPowerMode: mode });
    const root = document.createElement("div");
    const off = installLowPowerMode(root);
    expect(root.classList.contains("low-power")).toBe(stilled);
    off();
  });

  it("follows a change of the preference or the system until uninstalled", () => {
    const motion = systemMotion(false);
    const root = document.createElement("div");
    const off = installLowPowerMode(root);
    expect(root.classList.contains("low-power")).toBe(false);
    motion.set(true);
    expect(root.classList.contains("low-power")).toBe(true);
    useUiPrefs.setState({ lowPowerMode: "off" });
    expect(root.classList.contains("low-power")).toBe(false);
    off();
    useUiPrefs.setState({ lowPowerMode: "on" });
    expect(root.classList.contains("low-power")).toBe(false);
    expect(motion.listeners.size).toBe(0);
  });
});
