import { describe, expect, it } from "vitest";
import { evaluateSheet } from "../formula/engine";
import {
  cellsUsingCustomFunctions,
  defineFunction,
  formulaBarHint,
  knownNames,
  listFunctions,
  registryVersion,
  renderListingForPrompt,
  type CustomMaps,
} from "./registry";
import { createScriptRuntime, NO_SANDBOX_TEXT, TIMED_OUT_TEXT, WORKER_CRASHED_TEXT, type CallMessage, type SandboxWorker } from "./runtime";
import { checkResult, djb2, functionVersion, resultKey, validateBody, validateParams } from "./validate";

describe("body and parameter checks", () => {
  it.each([
    [42, "body must be a string"],
    ["   ", "body is empty"],
    ["x".repeat(20_001), "body exceeds 20000 chars"],
    ["return fetch('http://127.0.0.1')", 'use of "fetch" is not allowed (sandbox: no network/timers/time/entropy/escape)'],
    ["return Date.now()", 'use of "Date" is not allowed (sandbox: no network/timers/time/entropy/escape)'],
    ["globalThis.x", 'use of "globalThis" is not allowed (sandbox: no network/timers/time/entropy/escape)'],
    ["return Math.random()", "Math.random is not allowed (custom functions must be deterministic)"],
    ["return Math [ 'random' ]()", "Math.random is not allowed (custom functions must be deterministic)"],
    ["return (1).constructor", 'access to "constructor" is not allowed'],
    ["return x.prototype", 'access to "prototype" is not allowed'],
    ["return x.__proto__", 'access to "__proto__" is not allowed'],
    ["return x['constr' + 'uctor']", "computed access to constructor/prototype is not allowed"],
    ["return x[`proto`+`type`]", "computed access to constructor/prototype is not allowed"],
    ["async function f() {}", "async/await/yield are not allowed"],
    ["function* g() { yield 1 }", "async/await/yield are not allowed"],
    ["return x * 2", null],
    ["x + 1", null],
    ["return Dates + closed + fetcher", null],
    ["return Math.max(a, b)", null],
  ])("body %j → %j", (body, refusal) => {
    expect(validateBody(body)).toBe(refusal);
  });

  it.each([
    [["a", "b_2", "_c"], null],
    [["2x"], 'invalid parameter name "2x"'],
    [["a-b"], 'invalid parameter name "a-b"'],
    [["fetch"], 'parameter name "fetch" is reserved'],
    [["x", "X"], 'duplicate parameter "X"'],
    [[], null],
  ])("params %j → %j", (params, refusal) => {
    expect(validateParams(params)).toBe(refusal);
  });

  it("versions definitions with djb2 and keys results by name, version and arguments", () => {
    expect(djb2("")).toBe(5381);
    expect(djb2("a")).toBe(177670);
    // Overflow wraps to 32 unsigned bits.
    expect(djb2("hello world, this text overflows")).toBe(Number(BigInt.asUintN(32, [..."hello world, this text overflows"].reduce((h, c) => h * 33n + BigInt(c.charCodeAt(0)), 5381n))));
    const v = functionVersion({ params: ["a", "b"], body: "a+b" });
    expect(v).toBe(djb2("a,b a+b"));
    expect(resultKey("add", v, [1, "x", true])).toBe(`ADD@${v}|[1,"x",true]`);
  });

  it.each([
    [3, { ok: true, value: 3 }],
    ["x", { ok: true, value: "x" }],
    [false, { ok: true, value: false }],
    [Infinity, { ok: false, error: "result is not a finite number" }],
    [NaN, { ok: false, error: "result is not a finite number" }],
    [null, { ok: false, error: "result must be a number, string, or boolean (got null)" }],
    [undefined, { ok: false, error: "result must be a number, string, or boolean (got undefined)" }],
    [{}, { ok: false, error: "result must be a number, string, or boolean (got object)" }],
    ["y".repeat(32_768), { ok: false, error: "result text exceeds 32767 characters" }],
  ])("result %j → %j", (value, out) => {
    expect(checkResult(value)).toEqual(out);
  });
});

describe("defining custom functions", () => {
  const empty: CustomMaps = {};

  it.each([
    [{ op: "define" }, "define_function needs a name."],
    [{ name: "  ", kind: "js", body: "1" }, 'Can\'t define "": name is required'],
    [{ name: "SUM", kind: "lambda", lambda: "=1" }, 'Can\'t define "SUM": "SUM" is a built-in function — pick a different name'],
    [{ name: "vlookup", kind: "lambda", lambda: "=1" }, 'Can\'t define "vlookup": "vlookup" is a built-in function — pick a different name'],
    [{ name: "A1", kind: "lambda", lambda: "=1" }, 'Can\'t define "A1": "A1" looks like a cell reference'],
    [{ name: "LET", kind: "lambda", lambda: "=1" }, 'Can\'t define "LET": "LET" is a reserved keyword'],
    [{ name: "true", kind: "lambda", lambda: "=1" }, 'Can\'t define "true": "true" is a reserved keyword'],
    [{ name: "1X", kind: "lambda", lambda: "=1" }, 'Can\'t define "1X": name must start with a letter/underscore and contain only letters, digits, and underscores'],
    [{ name: "F", kind: "js", params: ["a", "A"], body: "a" }, 'Can\'t define "F": duplicate parameter "A"'],
    [{ name: "F", kind: "js", params: ["a"], body: "eval(a)" }, 'Can\'t define "F": use of "eval" is not allowed (sandbox: no network/timers/time/entropy/escape)'],
    [{ name: "F", kind: "lambda", lambda: "  " }, 'Can\'t define "F": needs a LAMBDA/definition (e.g. =LAMBDA(x, x*2)).'],
    [{ name: "F", op: "delete" }, 'No custom function named "F" to delete.'],
  ])("%j is refused with %j", (req, message) => {
    expect(defineFunction(empty, req as never)).toEqual({ outcome: "error", message });
  });

  it("stores script functions and lambdas under upper-case names, each kind moving the name out of the other map", () => {
    const js = defineFunction({ definedNames: { TAX: "=0.2", TWICE: "=LAMBDA(x, x*2)" } }, { name: "twice", kind: "js", params: ["x"], body: "x * 2", description: " doubles " });
    expect(js).toEqual({
      outcome: "acted",
      note: "defined TWICE(x)",
      receipt: { name: "TWICE", op: "define", signature: "TWICE(x)", functions: ["TAX", "TWICE(x)"] },
      maps: { definedNames: { TAX: "=0.2" }, functions: { TWICE: { name: "TWICE", params: ["x"], body: "x * 2", description: "doubles" } } },
    });
    if (js.outcome !== "acted") throw new Error("unreachable");
    const lam = defineFunction(js.maps, { name: "Twice", kind: "lambda", body: "lambda(n, n*2)" });
    expect(lam).toMatchObject({ outcome: "acted", note: "defined =lambda(n, n*2)", receipt: { signature: "TWICE(n)" }, maps: { definedNames: { TAX: "=0.2", TWICE: "=lambda(n, n*2)" } } });
    if (lam.outcome !== "acted") throw new Error("unreachable");
    expect(lam.maps.functions).toBeUndefined();
    const del = defineFunction(lam.maps, { name: "tax", op: "delete" });
    expect(del).toMatchObject({ outcome: "acted", note: "deleted custom function TAX", receipt: { name: "TAX", op: "delete", functions: ["TWICE(n)"] } });
  });

  it("lists, renders for a prompt and hints in the formula bar", () => {
    const maps: CustomMaps = {
      definedNames: { TAX: "=0.2", ADD: "=LAMBDA(a, b, a+b)" },
      functions: { SLUG: { name: "SLUG", params: ["t"], body: "t", description: "makes a slug" }, RAW: { name: "RAW", params: [], body: "1" } },
    };
    const listing = listFunctions(maps);
    expect(listing.map((f) => [f.kind, f.signature])).toEqual([
      ["constant", "TAX"],
      ["lambda", "ADD(a, b)"],
      ["js", "SLUG(t)"],
      ["js", "RAW()"],
    ]);
    expect(renderListingForPrompt(listing)).toBe(
      [
        "CUSTOM FUNCTIONS defined in THIS workspace (call them exactly like built-ins):",
        "  TAX = =0.2",
        "  ADD(a, b) — defined as =LAMBDA(a, b, a+b)",
        "  SLUG(t) — makes a slug",
        "  RAW() — custom script",
      ].join("\n"),
    );
    expect(renderListingForPrompt([])).toBe("");
    expect(formulaBarHint("=slug(A1)*tax+RAW()+TAXES", listing)).toBe("ƒ TAX = =0.2   ·   SLUG(t) — makes a slug   ·   RAW() — custom script (baked on export)");
    expect(formulaBarHint("=SUM(A1)", listing)).toBeNull();
    expect(knownNames(maps).slice(-4)).toEqual(["TAX", "ADD", "SLUG", "RAW"]);
  });

  it("versions the registry and finds the cells that depend on it, in row order", () => {
    const maps: CustomMaps = { definedNames: { TAX: "=0.2" }, functions: { F: { name: "F", params: ["a"], body: "a" } } };
    const v = registryVersion(maps);
    expect(v).toBe(djb2(JSON.stringify({ TAX: "=0.2" }) + JSON.stringify({ F: "a\u0000a" })));
    expect(registryVersion({ ...maps, functions: { F: { name: "F", params: ["a"], body: "a+1" } } })).not.toBe(v);
    expect(registryVersion({ ...maps, functions: { F: { name: "F", params: ["a"], body: "a", description: "d" } } })).toBe(v);
    const cells = {
      B10: { value: "", formula: "=f (1)" },
      A2: { value: "", formula: "=TAX*2" },
      C2: { value: "", formula: "=TAXES+F" },
      AA1: { value: "", formula: "=1+tax" },
      B2: { value: "TAX" },
    };
    expect(cellsUsingCustomFunctions(cells, maps)).toEqual(["AA1", "A2", "B10"]);
  });
});

/** A worker stand-in that answers by a script of its own. */
class FakeWorker implements SandboxWorker {
  static made = 0;
  onmessage: ((m: unknown) => void) | null = null;
  onerror: ((r: unknown) => void) | null = null;
  terminated = false;
  received: CallMessage[] = [];
  constructor(private readonly answer: (m: CallMessage, w: FakeWorker) => void) {
    FakeWorker.made++;
  }
  postMessage(m: CallMessage) {
    this.received.push(m);
    queueMicrotask(() => this.answer(m, this));
  }
  terminate() {
    this.terminated = true;
  }
  reply(callId: number, result: unknown) {
    this.onmessage?.({ type: "result", callId, result });
  }
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("script runtime", () => {
  const twice = { name: "TWICE", params: ["x"], body: "x*2" };

  it("queues one entry per key, answers from the cache once settled and tells listeners once per microtask", async () => {
    const workers: FakeWorker[] = [];
    const rt = createScriptRuntime({
      createWorker: () => {
        const w = new FakeWorker((m, self) => self.reply(m.callId, { ok: true, value: (m.args[0] as number) * 2 }));
        workers.push(w);
        return w;
      },
    });
    let notices = 0;
    rt.subscribe(() => notices++);
    expect(rt.call("TWICE", twice, [2])).toEqual({ status: "pending" });
    expect(rt.call("TWICE", twice, [2])).toEqual({ status: "pending" });
    expect(rt.call("TWICE", twice, [3])).toEqual({ status: "pending" });
    await rt.whenSettled(1000);
    expect(workers).toHaveLength(1);
    expect(workers[0]!.received.map((m) => m.args)).toEqual([[2], [3]]);
    expect(workers[0]!.received[0]).toMatchObject({ type: "call", def: twice, version: functionVersion(twice) });
    expect(rt.call("TWICE", twice, [2])).toEqual({ status: "value", value: 4 });
    expect(rt.call("TWICE", twice, [3])).toEqual({ status: "value", value: 6 });
    await tick();
    expect(notices).toBeGreaterThanOrEqual(1);
    expect(notices).toBeLessThanOrEqual(2);
    // A changed body is a new version: a new key, a new call.
    expect(rt.call("TWICE", { ...twice, body: "x*3" }, [2])).toEqual({ status: "pending" });
    await expect(rt.callAsync("TWICE", { ...twice, body: "x*3" }, [2])).resolves.toEqual({ status: "value", value: 4 });
  });

  it("feeds pending, then values, into a sheet evaluation", async () => {
    const rt = createScriptRuntime({ createWorker: () => new FakeWorker((m, w) => w.reply(m.callId, { ok: true, value: (m.args[0] as number) * 2 })) });
    const registry = { jsFunctions: { TWICE: twice }, callJs: rt.call };
    const cells = { A1: "21", B1: "=TWICE(A1)", C1: "=B1+1" };
    expect(evaluateSheet(cells, { registry })).toMatchObject({ B1: "…", C1: "…" });
    await rt.whenSettled(1000);
    expect(evaluateSheet(cells, { registry })).toMatchObject({ B1: "42", C1: "43" });
  });

  it("ends a silent worker with the time-out text and starts a fresh one for the next call", async () => {
    const made: FakeWorker[] = [];
    const rt = createScriptRuntime({
      silenceMs: 20,
      createWorker: () => {
        const w = new FakeWorker((m, self) => {
          if (m.args[0] !== "hang") self.reply(m.callId, { ok: true, value: "ok" });
        });
        made.push(w);
        return w;
      },
    });
    await expect(rt.callAsync("F", twice, ["hang"])).resolves.toEqual({ status: "error", error: TIMED_OUT_TEXT });
    expect(TIMED_OUT_TEXT).toBe("custom function timed out (> 50ms)");
    expect(made[0]!.terminated).toBe(true);
    await expect(rt.callAsync("F", twice, ["next"])).resolves.toEqual({ status: "value", value: "ok" });
    expect(made).toHaveLength(2);
  });

  it("times a worker that announces itself only once it is ready, and ends one that never gets ready as crashed", async () => {
    // Loading the interpreter takes longer than the silence limit; the first call still gets its answer.
    class SlowStart extends FakeWorker {
      readonly announcesReady = true;
    }
    const slow = new SlowStart((m, self) => setTimeout(() => self.reply(m.callId, { ok: true, value: 42 }), 5));
    const rt = createScriptRuntime({ silenceMs: 20, createWorker: () => slow });
    const answer = rt.callAsync("F", twice, [21]);
    setTimeout(() => slow.onmessage?.({ type: "ready" }), 60);
    await expect(answer).resolves.toEqual({ status: "value", value: 42 });
    expect(slow.terminated).toBe(false);
    // Once ready, a hanging call is timed out as before.
    const hanging = new SlowStart(() => undefined);
    const rt2 = createScriptRuntime({ silenceMs: 20, createWorker: () => hanging });
    const hung = rt2.callAsync("F", twice, [1]);
    await tick();
    hanging.onmessage?.({ type: "ready" });
    await expect(hung).resolves.toEqual({ status: "error", error: TIMED_OUT_TEXT });
    // A worker that never gets ready.
    const stuck = new SlowStart(() => undefined);
    const rt3 = createScriptRuntime({ silenceMs: 20, startMs: 40, createWorker: () => stuck });
    await expect(rt3.callAsync("F", twice, [1])).resolves.toEqual({ status: "error", error: WORKER_CRASHED_TEXT });
    expect(stuck.terminated).toBe(true);
  });

  it("settles a worker error as a crash, re-checks results and reports a missing sandbox", async () => {
    const rt = createScriptRuntime({
      createWorker: () =>
        new FakeWorker((m, self) => {
          if (m.args[0] === "crash") self.onerror?.(new Error("x"));
          else if (m.args[0] === "long") self.reply(m.callId, { ok: true, value: "z".repeat(40_000) });
          else if (m.args[0] === "obj") self.reply(m.callId, { ok: true, value: { a: 1 } });
          else self.reply(m.callId + 99, { ok: true, value: 1 });
        }),
      silenceMs: 20,
    });
    await expect(rt.callAsync("F", twice, ["crash"])).resolves.toEqual({ status: "error", error: WORKER_CRASHED_TEXT });
    await expect(rt.callAsync("F", twice, ["long"])).resolves.toEqual({ status: "error", error: "result text exceeds 32767 characters" });
    await expect(rt.callAsync("F", twice, ["obj"])).resolves.toEqual({ status: "error", error: "result must be a number, string, or boolean (got object)" });
    // An answer for another call id is ignored; the call times out instead.
    await expect(rt.callAsync("F", twice, ["stray"])).resolves.toEqual({ status: "error", error: TIMED_OUT_TEXT });

    const none = createScriptRuntime({ createWorker: () => null });
    await expect(none.callAsync("F", twice, [1])).resolves.toEqual({ status: "error", error: NO_SANDBOX_TEXT });
    expect(none.call("F", twice, [2])).toEqual({ status: "error", error: NO_SANDBOX_TEXT });
  });

  it("clears the cache entirely when it is full, and whenSettled gives up at its limit", async () => {
    let calls = 0;
    const rt = createScriptRuntime({
      cacheLimit: 2,
      createWorker: () =>
        new FakeWorker((m, self) => {
          calls++;
          if (m.args[0] !== "slow") self.reply(m.callId, { ok: true, value: 1 });
        }),
    });
    for (const a of [1, 2]) await rt.callAsync("F", twice, [a]);
    expect(rt.call("F", twice, [1]).status).toBe("value");
    await rt.callAsync("F", twice, [3]);
    expect(rt.call("F", twice, [3]).status).toBe("value");
    expect(rt.call("F", twice, [1]).status).toBe("pending");
    await rt.whenSettled(1000);
    expect(calls).toBe(4);
    rt.call("F", twice, ["slow"]);
    const started = Date.now();
    await rt.whenSettled(30);
    expect(Date.now() - started).toBeLessThan(900);
    rt.dispose();
  });
});
