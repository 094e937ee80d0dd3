import { describe, expect, it } from "vitest";
import { installFakeShell, settle } from "../test/fakeShell";
import { staleViewport } from "./guards";
import { fitTarget, popoutLabel } from "./popouts";
import { defineProbeAck, jsbeatLine, shellModuleLoaded, shortBuildId } from "./startup";

describe("start-up signals", () => {
  it("writes the script beat, and a stall past twice the interval", () => {
    expect(jsbeatLine(0, "visible", false)).toBe("[halm:jsbeat] alive age=0ms visibility=visible hidden=false");
    expect(jsbeatLine(130000, "hidden", true)).toBe(
      "[halm:jsbeat] STALLED for 130s — the JS thread did not run between two beats age=130000ms visibility=hidden hidden=true" +
        " (a suspended webview, a blocked main thread the JS waited on, or a long synchronous task; compare [halm:mainthread])",
    );
  });
  it("acknowledges probe nonces queued before the shell module, in order", async () => {
    const shell = installFakeShell({ webview_probe_ack: () => null, webview_heartbeat: () => null });
    try {
      defineProbeAck();
      window.__halmProbeAck!(3);
      window.__halmProbeAck!(7);
      expect(shell.calls).toEqual([]);
      shellModuleLoaded();
      window.__halmProbeAck!(9);
      await settle();
      expect(shell.calls.filter((c) => c.cmd === "webview_probe_ack").map((c) => c.args.nonce)).toEqual([3, 7, 9]);
      expect(shell.calls.some((c) => c.cmd === "webview_heartbeat")).toBe(true);
    } finally {
      shell.remove();
    }
  });
  it("shows the first seven hex digits of the build id", () => {
    expect(shortBuildId("1c95732895-dirty")).toBe("1c95732");
  });
});

describe("popouts and the viewport", () => {
  it("makes popout labels of instance ids", () => {
    expect(popoutLabel("v1.a-b")).toBe("popout-v1_a_b");
  });
  it("grows a popout only past 24 px of overflow and 32 px of what it asked before", () => {
    const largest = { w: 800, h: 600 };
    expect(fitTarget({ w: 800, h: 600 }, { x: 0, y: 20 }, largest)).toBeNull();
    expect(fitTarget({ w: 800, h: 600 }, { x: 0, y: 60 }, largest)).toEqual({ w: 800, h: 660 });
    expect(fitTarget({ w: 800, h: 600 }, { x: 0, y: 30 }, { w: 800, h: 600 })).toBeNull();
  });
  it("calls a viewport stale past 8 px of width or 48 px of height", () => {
    expect(staleViewport({ w: 1390, h: 900 }, { w: 1400, h: 900 })).toBe(true);
    expect(staleViewport({ w: 1394, h: 860 }, { w: 1400, h: 900 })).toBe(false);
    expect(staleViewport({ w: 1400, h: 840 }, { w: 1400, h: 900 })).toBe(true);
  });
});
