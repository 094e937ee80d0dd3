// Runs script-function bodies inside a QuickJS interpreter (compiled to
// WebAssembly). The interpreter has no network, timers, clock or host objects
// of its own; its global scope is cut down further to the few built-ins a
// body may use, each call is stopped by the interrupt handler after 50 ms,
// and the interpreter has a memory and stack limit.

import { DefaultIntrinsics, shouldInterruptAfterDeadline, type QuickJSContext, type QuickJSHandle, type QuickJSRuntime, type QuickJSWASMModule } from "quickjs-emscripten-core";
import type { ScriptFunction } from "../types";
import { SCRIPT_TIME_LIMIT_MS, TIMED_OUT_TEXT } from "./runtime";
import { BLOCKED_WORDS, checkResult, validateBody, validateParams, type ScriptResult } from "./validate";

const MEMORY_LIMIT = 32 * 1024 * 1024;
// Well inside the host's own stack, so QuickJS reports the overflow instead of the engine around it.
const STACK_LIMIT = 256 * 1024;

const VISIBLE_GLOBALS = ["Math", "JSON", "String", "Number", "Boolean", "Array", "Object", "parseInt", "parseFloat", "isNaN", "isFinite", "Infinity", "NaN", "undefined"];
const VISIBLE_MATH = [
  "abs", "ceil", "floor", "round", "trunc", "sign", "min", "max", "pow", "sqrt", "cbrt", "exp", "expm1", "log", "log2", "log10", "log1p",
  "sin", "cos", "tan", "asin", "acos", "atan", "atan2", "sinh", "cosh", "tanh", "hypot",
  "PI", "E", "LN2", "LN10", "LOG2E", "LOG10E", "SQRT2", "SQRT1_2",
];

// Removes every global the guest may not see and every Math member but the listed ones.
const SCRUB = `(function () {
  "use strict";
  var g = globalThis;
  var keep = ${JSON.stringify(Object.fromEntries(VISIBLE_GLOBALS.map((k) => [k, true])))};
  var keepMath = ${JSON.stringify(Object.fromEntries(VISIBLE_MATH.map((k) => [k, true])))};
  var names = Object.getOwnPropertyNames(g);
  for (var i = 0; i < names.length; i++) if (!keep[names[i]]) { try { delete g[names[i]]; } catch (e) {} }
  var m = Object.getOwnPropertyNames(g.Math);
  for (var j = 0; j < m.length; j++) if (!keepMath[m[j]]) { try { delete g.Math[m[j]]; } catch (e) {} }
})();`;

// "import" and "eval" cannot be bound as names; every other blocked word is shadowed.
const SHADOWED = BLOCKED_WORDS.filter((w) => w !== "import" && w !== "eval");

/** The source that evaluates to the function of a definition, in strict mode with the blocked words shadowed. */
export function wrapBody(def: Pick<ScriptFunction, "params" | "body">): string {
  const body = /(?<![A-Za-z0-9_$])return(?![A-Za-z0-9_$])/.test(def.body) ? def.body : `return (${def.body}\n);`;
  return `(function () {\n"use strict";\nconst ${SHADOWED.map((w) => `${w} = undefined`).join(", ")};\nreturn function (${def.params.join(", ")}) {\n${body}\n};\n})()`;
}

export interface Guest {
  /** Builds and warms the interpreter now, so no call's time limit pays for it. */
  prepare(): void;
  run(def: ScriptFunction, version: number, args: readonly (number | string | boolean)[]): ScriptResult;
  dispose(): void;
}

export function createGuest(quickjs: QuickJSWASMModule): Guest {
  let runtime: QuickJSRuntime | null = null;
  let vm: QuickJSContext | null = null;
  const compiled = new Map<number, QuickJSHandle | string>();

  const reset = () => {
    for (const h of compiled.values()) if (typeof h !== "string") h.dispose();
    compiled.clear();
    vm?.dispose();
    runtime?.dispose();
    vm = null;
    runtime = null;
  };

  const context = (): QuickJSContext => {
    if (vm) return vm;
    runtime = quickjs.newRuntime();
    runtime.setMemoryLimit(MEMORY_LIMIT);
    runtime.setMaxStackSize(STACK_LIMIT);
    vm = runtime.newContext({ intrinsics: { ...DefaultIntrinsics, Date: false, Promise: false, Proxy: false } });
    const r = vm.evalCode(SCRUB);
    if (r.error) {
      r.error.dispose();
      throw new Error("sandbox set-up failed");
    }
    r.value.dispose();
    warmUp(vm);
    return vm;
  };

  // The first compile and call in a fresh interpreter pay for the WebAssembly
  // engine compiling its own code paths; a trivial round here, before any
  // deadline is set, keeps that cost out of the first body's 50 ms.
  const warmUp = (ctx: QuickJSContext) => {
    const r = ctx.evalCode(wrapBody({ params: ["x"], body: "x * 2" }), "warm-up.js");
    if (r.error) {
      r.error.dispose();
      return;
    }
    const arg = ctx.newNumber(1);
    const out = ctx.callFunction(r.value, ctx.undefined, arg);
    arg.dispose();
    if (out.error) out.error.dispose();
    else out.value.dispose();
    r.value.dispose();
  };

  const startClock = () => runtime!.setInterruptHandler(shouldInterruptAfterDeadline(Date.now() + SCRIPT_TIME_LIMIT_MS));

  const errorText = (ctx: QuickJSContext, h: QuickJSHandle): string => {
    const e = ctx.dump(h);
    h.dispose();
    const message = typeof e === "object" && e !== null && typeof e.message === "string" ? e.message : String(e);
    return message;
  };

  const interrupted = (text: string) => /interrupted/i.test(text);

  return {
    prepare() {
      context();
    },
    run(def, version, args) {
      const fault = validateParams(def.params) ?? validateBody(def.body);
      if (fault) return { ok: false, error: fault };
      const ctx = context();
      let fn = compiled.get(version);
      if (fn === undefined) {
        startClock();
        const r = ctx.evalCode(wrapBody(def), "custom-function.js");
        if (r.error) {
          fn = errorText(ctx, r.error);
          if (interrupted(fn)) {
            reset();
            return { ok: false, error: TIMED_OUT_TEXT };
          }
        } else fn = r.value;
        compiled.set(version, fn);
      }
      if (typeof fn === "string") return { ok: false, error: fn };
      const handles = args.map((a) => (typeof a === "number" ? ctx.newNumber(a) : typeof a === "string" ? ctx.newString(a) : a ? ctx.true : ctx.false));
      // The body's own budget starts here, not before its compile.
      startClock();
      const r = ctx.callFunction(fn, ctx.undefined, ...handles);
      for (const h of handles) h.dispose();
      if (r.error) {
        const text = errorText(ctx, r.error);
        if (interrupted(text)) {
          // A stopped call may leave the interpreter mid-way: start clean.
          reset();
          return { ok: false, error: TIMED_OUT_TEXT };
        }
        return { ok: false, error: text };
      }
      const h = r.value;
      const type = ctx.typeof(h);
      let value: unknown;
      if (type === "number") value = ctx.getNumber(h);
      else if (type === "string") value = ctx.getString(h);
      else if (type === "boolean") value = ctx.dump(h) === true;
      else if (type === "object" && ctx.sameValue(h, ctx.null)) value = null;
      else value = type === "object" ? {} : type === "function" ? () => undefined : type === "bigint" ? 0n : type === "symbol" ? Symbol() : undefined;
      h.dispose();
      return checkResult(value);
    },
    dispose: reset,
  };
}
