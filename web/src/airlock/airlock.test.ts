import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AirlockError, importThrough, registerImporterEngine, runInAirlock } from ".";
import { frameDocument, bootScript } from "./frame";
import { type AirlockJob } from "./host";
import { setAirlockMount } from "./host.test-support";
import { _resetEnginesForTests } from "./engines.test-support";

/** A stand-in frame: the host talks to `win`, the test answers as the frame would. */
function fakeFrame() {
  const posted: Record<string, unknown>[] = [];
  const win = { postMessage: (m: Record<string, unknown>) => posted.push(m), parent: null as unknown };
  win.parent = window;
  const state = { html: "", policy: "", removed: false };
  const el = { contentWindow: win } as unknown as HTMLIFrameElement;
  setAirlockMount(async (html, policy) => {
    state.html = html;
    state.policy = policy;
    return { el, remove: () => (state.removed = true) };
  });
  // The run id the boot script was written with, as the frame itself knows it.
  const run = () => /var RUN = "([0-9a-f]+)"/.exec(state.html)?.[1] ?? RUN;
  const send = (data: Record<string, unknown>, source: unknown = win) =>
    window.dispatchEvent(new MessageEvent("message", { data: { halmAirlock: 1, run: run(), ...data }, source: source as Window }));
  return { posted, win, state, send };
}

const RUN = "0123456789abcdef0123456789abcdef";
const job = (tier: AirlockJob["tier"] = "frame+worker"): AirlockJob => ({ module: "docx-import", impl: "js-airlock-worker@1", tier, fileName: "a.docx" });
const OUTCOME = { model: { content: 1 }, loss: [], warnings: ["w"] };

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  setAirlockMount(null);
  _resetEnginesForTests();
});

async function refusal(p: Promise<unknown>): Promise<AirlockError> {
  const e = await p.then(() => null, (x) => x);
  expect(e).toBeInstanceOf(AirlockError);
  return e as AirlockError;
}

describe("Airlock host", () => {
  it("hands a copy of the bytes over after ready and resolves the outcome", async () => {
    const f = fakeFrame();
    const bytes = Uint8Array.from([1, 2, 3]);
    const p = runInAirlock(job(), "engine()", bytes, { x: 1 }, { runId: RUN });
    await vi.advanceTimersByTimeAsync(0);
    expect(f.state.policy).toBe("default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; form-action 'none'; worker-src blob:");
    f.send({ type: "ready" });
    expect(f.posted).toHaveLength(1);
    expect(f.posted[0]).toMatchObject({ type: "run", opts: { x: 1 }, halmAirlock: 1, run: RUN });
    expect(f.posted[0].bytes).not.toBe(bytes);
    expect(Array.from(f.posted[0].bytes as Uint8Array)).toEqual([1, 2, 3]);
    f.send({ type: "result", json: JSON.stringify(OUTCOME) });
    await expect(p).resolves.toEqual(OUTCOME);
    expect(f.state.removed).toBe(true);
  });

  it("refuses with boot when the frame never says ready", async () => {
    const f = fakeFrame();
    const p = refusal(runInAirlock(job(), "", new Uint8Array(), {}, { runId: RUN }));
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(10000);
    const e = await p;
    expect(e.refusal).toEqual({ kind: "boot", ms: 10000 });
    expect(e.message).toBe("the Airlock for a.docx never came up (10000 ms)");
    expect(f.state.removed).toBe(true);
  });

  it.each([
    ["a non-string result", { type: "result", json: 5 }, { kind: "protocol", detail: "result carried no string" }],
    ["garbage", { type: "result", json: "{nope" }, { kind: "protocol" }],
    ["a value without the outcome's shape", { type: "result", json: JSON.stringify({ model: 1, loss: [], warnings: [3] }) }, { kind: "protocol", detail: "result was not an ImportOutcome {model, loss[], warnings[]}" }],
    ["an oversized result", { type: "result", json: JSON.stringify(OUTCOME) + " ".repeat(100) }, { kind: "output-too-large", max: 64 }],
    ["an engine error", { type: "error", stage: "worker-runtime", message: "boom", name: "RangeError" }, { kind: "import", stage: "worker-runtime", message: "boom", name: "RangeError" }],
  ])("refuses %s", async (_name, msg, want) => {
    const f = fakeFrame();
    const p = refusal(runInAirlock(job(), "", new Uint8Array(), {}, { runId: RUN, maxResultChars: 64 }));
    await vi.advanceTimersByTimeAsync(0);
    f.send({ type: "ready" });
    f.send(msg);
    const e = await p;
    expect(e.refusal).toMatchObject(want);
    expect(f.state.removed).toBe(true);
  });

  it("ignores messages from a foreign window, with a wrong run id or without the mark", async () => {
    const f = fakeFrame();
    const p = runInAirlock(job(), "", new Uint8Array(), {}, { runId: RUN });
    await vi.advanceTimersByTimeAsync(0);
    const stranger = { postMessage: () => {}, parent: window };
    f.send({ type: "ready" }, stranger);
    f.send({ type: "ready", run: "ffffffffffffffffffffffffffffffff" });
    window.dispatchEvent(new MessageEvent("message", { data: { run: RUN, type: "ready" }, source: f.win as never }));
    expect(f.posted).toHaveLength(0);
    f.send({ type: "ready" });
    f.send({ type: "result", json: JSON.stringify({ model: "forged", loss: [], warnings: [] }) }, stranger);
    f.send({ type: "result", json: JSON.stringify(OUTCOME) });
    await expect(p).resolves.toEqual(OUTCOME);
  });

  it("refuses a run id that is not hex", async () => {
    fakeFrame();
    const e = await refusal(runInAirlock(job(), "", new Uint8Array(), {}, { runId: "not-hex!" }));
    expect(e.message).toBe('the Airlock for a.docx broke protocol: airlock run id must be hex, got "not-hex!"');
  });

  it("stops a worker-tier hang: killed when the frame acknowledges the abort", async () => {
    const f = fakeFrame();
    const p = refusal(runInAirlock(job(), "", new Uint8Array(), {}, { runId: RUN }));
    await vi.advanceTimersByTimeAsync(0);
    f.send({ type: "ready" });
    await vi.advanceTimersByTimeAsync(30000);
    expect(f.posted.at(-1)).toMatchObject({ type: "abort" });
    f.send({ type: "result", json: JSON.stringify(OUTCOME) });
    f.send({ type: "aborted" });
    const e = await p;
    expect(e.refusal).toEqual({ kind: "budget", killed: true, wallMs: 30000, detail: "worker.terminate() ran in the frame on budget; the app stayed live" });
    expect(e.message).toBe("a.docx did not finish parsing within 30000 ms — worker.terminate() ran in the frame on budget; the app stayed live");
  });

  it("reports a silent abort as not killed", async () => {
    const f = fakeFrame();
    const p = refusal(runInAirlock(job(), "", new Uint8Array(), {}, { runId: RUN }));
    await vi.advanceTimersByTimeAsync(0);
    f.send({ type: "ready" });
    await vi.advanceTimersByTimeAsync(31000);
    const e = await p;
    expect(e.refusal).toMatchObject({ kind: "budget", killed: false, detail: "abort was posted but the frame never acknowledged within 1000 ms; the frame is removed" });
    expect(f.state.removed).toBe(true);
  });

  it("reports a frame-tier overrun without claiming a kill", async () => {
    const f = fakeFrame();
    let clock = 0;
    const p = refusal(runInAirlock(job("frame"), "", new Uint8Array(), {}, { runId: RUN, now: () => clock }));
    await vi.advanceTimersByTimeAsync(0);
    expect(f.state.policy).not.toContain("worker-src");
    f.send({ type: "ready" });
    clock = 30250;
    await vi.advanceTimersByTimeAsync(30000);
    const e = await p;
    expect(e.refusal).toMatchObject({ kind: "budget", killed: false, detail: "the frame held the main thread 250 ms past the budget; a frame-tier parse cannot be killed, only detected and reported" });
  });
});

describe("engine table", () => {
  it("answers for unregistered modules and hands engine errors back as plain errors", async () => {
    await expect(importThrough("xlsx-import", new Uint8Array())).rejects.toThrow("no ImporterEngine is registered for xlsx-import");
    const f = fakeFrame();
    let loads = 0;
    registerImporterEngine({ module: "docx-import", tier: "frame+worker", load: async () => (loads++, "engine") });
    for (const [msg, check] of [
      [{ type: "error", stage: "import", message: "not a docx", name: "DocxError" }, (e: Error) => expect([e.name, e.message, e instanceof AirlockError]).toEqual(["DocxError", "not a docx", false])],
      [{ type: "error", stage: "worker-spawn", message: "no workers" }, (e: Error) => expect(e).toBeInstanceOf(AirlockError)],
    ] as const) {
      const p = importThrough("docx-import", new Uint8Array([1]), { fileName: "x.docx" }).catch((e) => e);
      await vi.advanceTimersByTimeAsync(0);
      f.send({ type: "ready" }, f.win);
      f.send(msg as never);
      (check as (e: Error) => void)(await p);
    }
    expect(loads).toBe(1);
  });
});

describe("frame document", () => {
  it("keeps the engine from closing its script element and marks the worker text as data", () => {
    const html = frameDocument('var s = "</SCRIPT><script>alert(1)</script>";', "frame+worker", RUN);
    expect(html).toMatch(/^<!doctype html><html><head><meta charset="utf-8"><title>Airlock<\/title><\/head><body><script type="text\/plain" id="halm-airlock-bundle">/);
    expect(html.match(/<\/script/gi)).toHaveLength(2);
    expect(frameDocument("x", "frame", RUN)).toContain("<body><script>x</script>");
    expect(frameDocument("x", "frame+split", RUN)).toContain('<script id="halm-airlock-bundle">x</script>');
  });

  it("boot script refuses an id that is not hex", () => {
    expect(() => new Function(bootScript("../x", "frame"))()).toThrow('airlock run id must be hex, got "../x"');
  });
});
