import { afterEach, describe, expect, it, vi } from "vitest";

import { readWatchMessage, startRenderWatch, type RenderFailure } from "./renderWatch";

afterEach(() => vi.useRealTimers());

function harness(opts: { expectEmpty?: boolean; inputSize?: number } = {}) {
  const target = new EventTarget() as unknown as Window;
  const own = { parent: null as unknown } as { parent: unknown };
  own.parent = own;
  const frame = { contentWindow: own } as unknown as HTMLIFrameElement;
  const failures: RenderFailure[] = [];
  const lines: string[] = [];
  const ready: boolean[] = [];
  const stop = startRenderWatch({
    consumer: "mail",
    subject: "msg-1",
    frame,
    target,
    readyLimitMs: 100,
    ...opts,
    onFailure: (f) => failures.push(f),
    onReady: (r) => ready.push(r.late),
    log: (_l, line) => lines.push(line),
  });
  const send = (data: unknown, source: unknown = own) => {
    const ev = new Event("message") as MessageEvent;
    Object.defineProperties(ev, { data: { value: data }, source: { value: source } });
    target.dispatchEvent(ev);
  };
  return { send, failures, lines, ready, stop, own };
}

const mark = (m: object) => ({ halmAirlockRender: 1, ...m });

describe("render watch", () => {
  it.each([
    ["without the mark", { kind: "ready", elements: 1, textChars: 1, media: 0 }],
    ["an unknown kind", mark({ kind: "done" })],
    ["a ready with a text count", mark({ kind: "ready", elements: 1, textChars: "9", media: 0 })],
    ["a ready with an infinite count", mark({ kind: "ready", elements: Infinity, textChars: 1, media: 0 })],
    ["an error without a message", mark({ kind: "error" })],
    ["a csp without its fields", mark({ kind: "csp", directive: "script-src" })],
  ])("ignores %s", (_n, m) => expect(readWatchMessage(m)).toBeNull());

  it.each([
    [
      "an error",
      [mark({ kind: "error", message: "x is undefined", source: "about:srcdoc", line: 3 })],
      [{ kind: "script-error", message: "a script inside the frame threw: x is undefined at about:srcdoc:3" }],
    ],
    [
      "inline content refused",
      [mark({ kind: "csp", directive: "script-src-elem", blocked: "inline" }), mark({ kind: "csp", directive: "script-src", blocked: "eval" })],
      [
        {
          kind: "csp",
          message: "the frame's own policy refused its inline content (script-src-elem, blocked inline) — the document does not run under the policy it was sealed with",
        },
      ],
    ],
    ["a blocked load is only logged", [mark({ kind: "csp", directive: "img-src", blocked: "https://x.example.com/a.png" })], []],
    [
      "an empty document",
      [mark({ kind: "ready", elements: 2, textChars: 0, media: 0 })],
      [{ kind: "empty", message: "the frame came up but the document holds no text and no images (40 characters in, 2 elements, nothing to show)" }],
    ],
  ])("reports %s once", (_n, msgs, want) => {
    const h = harness({ inputSize: 40 });
    for (const m of msgs) {
      h.send(m);
      h.send(m);
    }
    expect(h.failures).toEqual(want);
    h.stop();
  });

  it("believes only sources inside the frame, times out once and accepts a late ready", () => {
    vi.useFakeTimers();
    const h = harness();
    h.send(mark({ kind: "error", message: "from elsewhere" }), {});
    vi.advanceTimersByTime(100);
    expect(h.failures).toEqual([{ kind: "timeout", message: "the frame sent no ready signal within 100 ms — it never came up" }]);
    expect(h.lines[0]).toMatch(/^render-failure consumer=mail kind=timeout subject=msg-1 detail="100 ms" afterMs=\d+ count=\d+$/);
    h.send(mark({ kind: "ready", elements: 1, textChars: 5, media: 0 }), { parent: h.own });
    expect(h.ready).toEqual([true]);
    h.stop();
  });

  it("takes an expected empty document quietly", () => {
    const h = harness({ expectEmpty: true });
    h.send(mark({ kind: "ready", elements: 0, textChars: 0, media: 0 }));
    expect(h.failures).toEqual([]);
    expect(h.ready).toEqual([false]);
    h.stop();
  });
});
