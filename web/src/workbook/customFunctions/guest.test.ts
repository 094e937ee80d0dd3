// The guest rules on the real QuickJS build the sandbox worker loads.

import variant from "@jitl/quickjs-singlefile-browser-release-sync";
import { newQuickJSWASMModuleFromVariant } from "quickjs-emscripten-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { ScriptFunction } from "../types";
import { createGuest, type Guest } from "./guest";
import { TIMED_OUT_TEXT } from "./runtime";
import { functionVersion } from "./validate";

let guest: Guest;
beforeAll(async () => {
  guest = createGuest(await newQuickJSWASMModuleFromVariant(variant));
});
afterAll(() => guest.dispose());

const run = (body: string, params: string[] = [], args: (number | string | boolean)[] = []) => {
  const def: ScriptFunction = { name: "F", params, body };
  return guest.run(def, functionVersion(def), args);
};

describe("script functions in QuickJS", () => {
  it.each<[string, string[], (number | string | boolean)[], unknown]>([
    ["a * 2", ["a"], [21], { ok: true, value: 42 }],
    ["return a + '!'", ["a"], ["hi"], { ok: true, value: "hi!" }],
    ["const t = a.trim(); return t.length > 0", ["a"], [" x "], { ok: true, value: true }],
    ["Math.max(a, b) + Math.PI * 0", ["a", "b"], [3, 7], { ok: true, value: 7 }],
    ["JSON.stringify([a, b])", ["a", "b"], [1, "x"], { ok: true, value: '[1,"x"]' }],
    ["parseInt(a, 16)", ["a"], ["ff"], { ok: true, value: 255 }],
    ["a / 0", ["a"], [1], { ok: false, error: "result is not a finite number" }],
    ["null", [], [], { ok: false, error: "result must be a number, string, or boolean (got null)" }],
    ["({})", [], [], { ok: false, error: "result must be a number, string, or boolean (got object)" }],
    ["return", [], [], { ok: false, error: "result must be a number, string, or boolean (got undefined)" }],
    ["if (a < 0) throw 'bad input'; return a", ["a"], [-1], { ok: false, error: "bad input" }],
    ["while (true) {}", [], [], { ok: false, error: "unexpected token in expression: 'while'" }],
    ["return undefinedThing + 1", [], [], { ok: false, error: "'undefinedThing' is not defined" }],
    ["'x'.repeat(40000)", [], [], { ok: false, error: "result text exceeds 32767 characters" }],
  ])("%s(%j) → %j", (body, params, args, out) => {
    expect(run(body, params, args)).toEqual(out);
  });

  it("shows only the listed globals and Math members", () => {
    expect(run("Object.getOwnPropertyNames(Math.max ? Object : 0).length > 0 ? typeof Error + typeof Symbol + typeof Map + typeof RegExp : ''")).toEqual({ ok: true, value: "undefinedundefinedundefinedundefined" });
    expect(run("typeof Math.fround + typeof Math.imul + typeof Math.sqrt")).toEqual({ ok: true, value: "undefinedundefinedfunction" });
    // The blocked words are checked before a body runs, and shadowed inside it as well.
    expect(run("return Date.now()")).toMatchObject({ ok: false, error: expect.stringContaining('"Date"') });
  });

  it("cannot reach time, entropy or a host even through a constructor built from character codes", () => {
    // The word list alone is bypassed like this; the interpreter is the boundary.
    const escape = `
      const w = (s) => s.split("").reverse().join("");
      const F = (function(){})[w("rotcurtsnoc")];
      const g = F(w("siht nruter"))();
      return ["hctef", "etaD", "esimorP", "tseuqeRpTTHLMX", "egasseMtsop", "stpircSmropmi", "lave", "noitacol", "rotagivan"]
        .map((k) => typeof g[w(k)]).join(",") + "," + typeof g.Math[w("modnar")];`;
    expect(run(escape)).toEqual({ ok: true, value: Array(10).fill("undefined").join(",") });
  });

  it("stops an endless loop after about 50 ms, and the next call works", () => {
    const started = Date.now();
    expect(run("while (true) {} return 1")).toEqual({ ok: false, error: TIMED_OUT_TEXT });
    expect(Date.now() - started).toBeLessThan(2000);
    expect(run("a + 1", ["a"], [1])).toEqual({ ok: true, value: 2 });
  });

  it("ends runaway memory and recursion with an error instead of taking the page down", () => {
    const mem = run("let s = 'x'; const a = []; for (let i = 0; i < 1e7; i++) a.push(s + i); return a.length");
    expect(mem.ok).toBe(false);
    const deep = run("const f = (n) => f(n + 1) + 1; return f(0)");
    expect(deep.ok).toBe(false);
    expect(run("a * 3", ["a"], [2])).toEqual({ ok: true, value: 6 });
  });

  it("builds its interpreter when prepared, so the first call's limit covers the body alone", async () => {
    const quickjs = await newQuickJSWASMModuleFromVariant(variant);
    let built = 0;
    const counted = Object.create(quickjs, {
      newRuntime: { value: (...a: Parameters<typeof quickjs.newRuntime>) => (built++, quickjs.newRuntime(...a)) },
    }) as typeof quickjs;
    const g = createGuest(counted);
    g.prepare();
    expect(built).toBe(1);
    const def: ScriptFunction = { name: "F", params: ["a"], body: "a * 2" };
    expect(g.run(def, functionVersion(def), [21])).toEqual({ ok: true, value: 42 });
    expect(built).toBe(1);
    g.dispose();
  });
});
