// The formula engine: evaluates formulas over one sheet's cell map while
// parsing them. It is pure: it reads reference → raw text and never writes.
// LAMBDA, LET and IF are lazy special forms; every failure is a value.

import type { ScriptFunction } from "../types";
import { callBuiltin, isBuiltin, type Arg } from "./builtins";
import { expandRange } from "./refs";
import { tokenize, type Token } from "./tokens";
import { E, PLAIN_NUMBER, isClosure, isError, isPending, shownText, toNumber, type Closure, type Env, type ErrorValue, type Value } from "./values";

/** The deepest nesting of closure calls. */
export const MAX_LAMBDA_DEPTH = 256;
/** Closure calls one top-level cell may spend. */
export const OPERATION_BUDGET = 500_000;
/** Nested cell evaluations before a pass defers the deepest one and resumes (keeps long chains off the call stack). */
const MAX_CELL_NESTING = 300;

export type JsAnswer = { status: "value"; value: number | string | boolean } | { status: "pending" } | { status: "error"; error: string };

/** Custom functions the engine may call. */
export interface FormulaRegistry {
  definedNames?: Readonly<Record<string, string>>;
  jsFunctions?: Readonly<Record<string, ScriptFunction>>;
  /** Answers a script-function call from the runtime's cache, or pending (and queues it). */
  callJs?: (name: string, def: ScriptFunction, args: (number | string | boolean)[]) => JsAnswer;
}

export interface EvalOptions {
  registry?: FormulaRegistry;
  /** The current time for TODAY and NOW. */
  now?: Date;
}

interface Ctx {
  readonly cells: Readonly<Record<string, string>>;
  readonly evaluating: Set<string>;
  readonly memo: Map<string, Value> | null;
  budget: number;
  readonly now: Date | undefined;
  readonly registry: FormulaRegistry | undefined;
  readonly namesEvaluating: Set<string>;
  cellNesting: number;
}

class SyntaxFail extends Error {}
/** Thrown when cell evaluations nest too deeply; the pass evaluates `ref` first and resumes. */
class Defer extends Error {
  constructor(readonly ref: string) {
    super("defer");
  }
}

const tokenCache = new Map<string, Token[] | null>();
const TOKEN_CACHE_LIMIT = 50_000;

function tokensOf(formula: string): Token[] | null {
  let toks = tokenCache.get(formula);
  if (toks === undefined) {
    toks = tokenize(formula.slice(1));
    if (tokenCache.size >= TOKEN_CACHE_LIMIT) tokenCache.clear();
    tokenCache.set(formula, toks);
  }
  return toks;
}

/** Evaluates a whole token list (a formula or a definition) in an environment. */
function evalTokens(toks: readonly Token[], env: Env, ctx: Ctx, depth: number): Value {
  if (toks.length === 0) return "";
  const p = new Parser(toks, 0, toks.length, env, ctx, depth);
  const v = p.expr();
  if (p.pos < p.end) return E.ERR;
  return v;
}

function evalFormulaText(formula: string, ctx: Ctx): Value {
  const toks = tokensOf(formula);
  if (toks === null) return E.ERR;
  try {
    return evalTokens(toks, null, ctx, 0);
  } catch (e) {
    if (e instanceof Defer) throw e;
    if (e instanceof SyntaxFail) return E.ERR;
    if (e instanceof RangeError) return E.CYCLE;
    throw e;
  }
}

/** The value of a cell: 0 when empty, its formula's result, a plain number, or its text. */
export function cellValue(ref: string, ctx: Ctx): Value {
  const memo = ctx.memo?.get(ref);
  if (memo !== undefined) return memo;
  const raw = ctx.cells[ref];
  if (raw === undefined || raw === "") return 0;
  if (raw.charCodeAt(0) !== 61 /* = */) {
    const t = raw.trim();
    return PLAIN_NUMBER.test(t) ? Number(t) : raw;
  }
  if (ctx.evaluating.has(ref)) return E.CYCLE;
  if (ctx.memo && ctx.cellNesting >= MAX_CELL_NESTING) throw new Defer(ref);
  ctx.evaluating.add(ref);
  ctx.cellNesting++;
  let v: Value;
  try {
    v = evalFormulaText(raw, ctx);
  } finally {
    ctx.evaluating.delete(ref);
    ctx.cellNesting--;
  }
  if (ctx.memo && !(isError(v) && v.budget)) ctx.memo.set(ref, v);
  return v;
}

const isStoredEmpty = (ref: string, ctx: Ctx) => {
  const raw = ctx.cells[ref];
  return raw === undefined || raw === "";
};

export interface EngineCtx {
  value(ref: string): Value;
  isEmpty(ref: string): boolean;
  now(): Date;
}

function engineView(ctx: Ctx): EngineCtx {
  return {
    value: (ref) => cellValue(ref, ctx),
    isEmpty: (ref) => isStoredEmpty(ref, ctx),
    now: () => ctx.now ?? new Date(),
  };
}

class Parser {
  pos: number;
  constructor(
    readonly toks: readonly Token[],
    start: number,
    readonly end: number,
    readonly env: Env,
    readonly ctx: Ctx,
    readonly depth: number,
  ) {
    this.pos = start;
  }

  private peek(): Token | undefined {
    return this.pos < this.end ? this.toks[this.pos] : undefined;
  }

  private peekOp(): string | null {
    const t = this.peek();
    return t && t.t === "op" ? t.v : null;
  }

  expr(): Value {
    let left = this.additive();
    for (let op = this.peekOp(); op === "=" || op === "<>" || op === "<" || op === "<=" || op === ">" || op === ">="; op = this.peekOp()) {
      this.pos++;
      const right = this.additive();
      left = compare(op, left, right);
    }
    return left;
  }

  private additive(): Value {
    let left = this.multiplicative();
    for (let op = this.peekOp(); op === "+" || op === "-"; op = this.peekOp()) {
      this.pos++;
      const right = this.multiplicative();
      left = arith(op, left, right);
    }
    return left;
  }

  private multiplicative(): Value {
    let left = this.power();
    for (let op = this.peekOp(); op === "*" || op === "/"; op = this.peekOp()) {
      this.pos++;
      const right = this.power();
      left = arith(op, left, right);
    }
    return left;
  }

  private power(): Value {
    const base = this.unary();
    if (this.peekOp() === "^") {
      this.pos++;
      const exp = this.power();
      return arith("^", base, exp);
    }
    return base;
  }

  private unary(): Value {
    if (this.peekOp() === "-") {
      this.pos++;
      const v = this.unary();
      if (isError(v)) return v;
      if (isClosure(v)) return E.VALUE;
      return -toNumber(v);
    }
    return this.postfix();
  }

  private postfix(): Value {
    let v = this.atom();
    while (this.peek()?.t === "(") {
      const args = this.argSlices();
      if (!isClosure(v)) {
        v = isError(v) ? v : E.VALUE;
        continue;
      }
      v = this.callClosure(
        v,
        args.map((s) => this.evalSlice(s)),
      );
    }
    return v;
  }

  private atom(): Value {
    const t = this.peek();
    if (!t) throw new SyntaxFail();
    this.pos++;
    switch (t.t) {
      case "num":
        return t.v;
      case "str":
        return t.v;
      case "err":
        return errorLiteral(t.v);
      case "(": {
        const v = this.expr();
        if (this.peek()?.t !== ")") throw new SyntaxFail();
        this.pos++;
        return v;
      }
      case "ref":
        return cellValue(t.ref, this.ctx);
      case "range": {
        // A range used as a value: one cell gives its value, a larger one "#VALUE!".
        const refs = expandRange(`${t.a}:${t.b}`);
        return refs.length === 1 ? cellValue(refs[0]!, this.ctx) : E.VALUE;
      }
      case "name":
        if (this.peek()?.t === "(") return this.call(t.v);
        return this.lookupName(t.v);
      default:
        throw new SyntaxFail();
    }
  }

  private lookupName(name: string): Value {
    const bound = this.env?.get(name);
    if (bound !== undefined) return bound;
    const def = this.ctx.registry?.definedNames?.[name];
    if (def === undefined) return E.NAME;
    if (this.ctx.namesEvaluating.has(name)) return E.CYCLE;
    this.ctx.namesEvaluating.add(name);
    try {
      const text = def.startsWith("=") ? def : `=${def}`;
      const toks = tokensOf(text);
      if (toks === null) return E.ERR;
      try {
        return evalTokens(toks, null, this.ctx, this.depth);
      } catch (e) {
        if (e instanceof SyntaxFail) return E.ERR;
        throw e;
      }
    } finally {
      this.ctx.namesEvaluating.delete(name);
    }
  }

  /** The argument slices [start, end) of the call whose "(" is at pos; pos moves past ")". */
  private argSlices(): [number, number][] {
    const open = this.pos;
    let depth = 0;
    let start = open + 1;
    const slices: [number, number][] = [];
    for (let i = open; i < this.end; i++) {
      const t = this.toks[i]!;
      if (t.t === "(") depth++;
      else if (t.t === ")") {
        depth--;
        if (depth === 0) {
          if (i > start || slices.length > 0) slices.push([start, i]);
          this.pos = i + 1;
          for (const [a, b] of slices) if (a >= b) throw new SyntaxFail();
          return slices;
        }
      } else if (t.t === "," && depth === 1) {
        slices.push([start, i]);
        start = i + 1;
      }
    }
    throw new SyntaxFail();
  }

  private evalSlice([a, b]: [number, number], env: Env = this.env): Value {
    const p = new Parser(this.toks, a, b, env, this.ctx, this.depth);
    const v = p.expr();
    if (p.pos < b) throw new SyntaxFail();
    return v;
  }

  private bareName([a, b]: [number, number]): string | null {
    const t = this.toks[a]!;
    return b - a === 1 && t.t === "name" ? t.v : null;
  }

  private call(name: string): Value {
    if (name === "LAMBDA") return this.lambda(this.argSlices());
    if (name === "LET") return this.let(this.argSlices());
    if (name === "IF") return this.if(this.argSlices());
    const slices = this.argSlices();
    const bound = this.env?.get(name);
    const target = bound !== undefined ? bound : this.ctx.registry?.definedNames?.[name] !== undefined ? this.lookupName(name) : undefined;
    if (target !== undefined) {
      if (isClosure(target)) {
        return this.callClosure(
          target,
          slices.map((s) => this.evalSlice(s)),
        );
      }
    }
    if (isBuiltin(name)) return callBuiltin(name, slices.map((s) => this.arg(s)), engineView(this.ctx));
    const js = this.ctx.registry?.jsFunctions?.[name];
    if (js) return this.callScript(name, js, slices);
    if (target !== undefined) return isError(target) ? target : E.VALUE;
    return E.NAME;
  }

  private arg(s: [number, number]): Arg {
    if (s[1] - s[0] === 1) {
      const t = this.toks[s[0]]!;
      if (t.t === "range") return { kind: "range", refs: expandRange(`${t.a}:${t.b}`), a: t.a, b: t.b };
      if (t.t === "ref") return { kind: "ref", ref: t.ref, value: cellValue(t.ref, this.ctx) };
    }
    return { kind: "value", value: this.evalSlice(s) };
  }

  private callScript(name: string, def: ScriptFunction, slices: [number, number][]): Value {
    if (slices.length !== def.params.length) return E.VALUE;
    const args: (number | string | boolean)[] = [];
    for (const s of slices) {
      const a = this.arg(s);
      const v = a.kind === "range" ? (a.refs.length === 1 ? cellValue(a.refs[0]!, this.ctx) : E.VALUE) : a.value;
      if (isError(v)) return v;
      if (isClosure(v)) return E.VALUE;
      args.push(v);
    }
    const callJs = this.ctx.registry?.callJs;
    if (!callJs) return E.ERR;
    const answer = callJs(name, def, args);
    if (answer.status === "pending") return E.PENDING;
    if (answer.status === "error") return E.ERR;
    return answer.value;
  }

  private lambda(slices: [number, number][]): Value {
    if (slices.length < 1) return E.VALUE;
    const params: string[] = [];
    for (const s of slices.slice(0, -1)) {
      const n = this.bareName(s);
      if (n === null) return E.VALUE;
      params.push(n);
    }
    const [a, b] = slices[slices.length - 1]!;
    if (a >= b) return E.VALUE;
    const closure: Closure = { __closure: true, params, body: this.toks.slice(a, b), env: this.env };
    return closure;
  }

  private callClosure(c: Closure, args: Value[]): Value {
    if (args.length !== c.params.length) return E.VALUE;
    for (const a of args) if (isError(a)) return a;
    if (this.ctx.budget <= 0) return E.BUDGET;
    this.ctx.budget--;
    if (this.depth + 1 > MAX_LAMBDA_DEPTH) return E.CYCLE;
    const env = new Map(c.env ?? []);
    c.params.forEach((p, i) => env.set(p, args[i]!));
    try {
      const p = new Parser(c.body, 0, c.body.length, env, this.ctx, this.depth + 1);
      const v = p.expr();
      if (p.pos < p.end) return E.ERR;
      return v;
    } catch (e) {
      if (e instanceof Defer) throw e;
      return E.CYCLE;
    }
  }

  private let(slices: [number, number][]): Value {
    if (slices.length < 3 || slices.length % 2 === 0) return E.VALUE;
    const env = new Map(this.env ?? []);
    for (let i = 0; i + 1 < slices.length; i += 2) {
      const name = this.bareName(slices[i]!);
      if (name === null) return E.VALUE;
      const v = this.evalSlice(slices[i + 1]!, env);
      if (isPending(v)) return v;
      env.set(name, v);
    }
    return this.evalSlice(slices[slices.length - 1]!, env);
  }

  private if(slices: [number, number][]): Value {
    if (slices.length < 2 || slices.length > 3) return E.ERR;
    const cond = this.evalSlice(slices[0]!);
    if (isError(cond)) return cond;
    if (isClosure(cond)) return E.VALUE;
    const truth = typeof cond === "boolean" ? cond : typeof cond === "number" ? cond !== 0 : cond !== "" && cond.toLowerCase() !== "false";
    if (truth) return this.evalSlice(slices[1]!);
    return slices.length === 3 ? this.evalSlice(slices[2]!) : "";
  }
}

function errorLiteral(text: string): ErrorValue {
  switch (text) {
    case "#REF!":
      return E.REF;
    case "#NAME?":
      return E.NAME;
    case "#VALUE!":
      return E.VALUE;
    case "#DIV/0":
      return E.DIV0;
    case "#N/A":
      return E.NA;
    case "#CYCLE":
      return E.CYCLE;
    default:
      return E.ERR;
  }
}

function firstFault(a: Value, b: Value): ErrorValue | null {
  if (isError(a)) return a;
  if (isClosure(a)) return E.VALUE;
  if (isError(b)) return b;
  if (isClosure(b)) return E.VALUE;
  return null;
}

function compare(op: string, a: Value, b: Value): Value {
  const fault = firstFault(a, b);
  if (fault) return fault;
  if (typeof a === "string" && typeof b === "string" && (op === "=" || op === "<>")) return op === "=" ? a === b : a !== b;
  const x = toNumber(a);
  const y = toNumber(b);
  switch (op) {
    case "=":
      return x === y;
    case "<>":
      return x !== y;
    case "<":
      return x < y;
    case "<=":
      return x <= y;
    case ">":
      return x > y;
    default:
      return x >= y;
  }
}

function arith(op: string, a: Value, b: Value): Value {
  const fault = firstFault(a, b);
  if (fault) return fault;
  const x = toNumber(a);
  const y = toNumber(b);
  switch (op) {
    case "+":
      return x + y;
    case "-":
      return x - y;
    case "*":
      return x * y;
    case "/":
      return y === 0 ? E.DIV0 : x / y;
    default:
      return Math.pow(x, y);
  }
}

function newCtx(cells: Readonly<Record<string, string>>, memo: Map<string, Value> | null, opts: EvalOptions | undefined): Ctx {
  return {
    cells,
    evaluating: new Set(),
    memo,
    budget: OPERATION_BUDGET,
    now: opts?.now,
    registry: opts?.registry,
    namesEvaluating: new Set(),
    cellNesting: 0,
  };
}

/**
 * The shown text of every cell of a sheet, with one memo for the pass and a
 * fresh budget for each cell. Non-formula cells keep their raw text.
 */
export function evaluateSheet(cells: Readonly<Record<string, string>>, opts?: EvalOptions): Record<string, string> {
  const memo = new Map<string, Value>();
  const out: Record<string, string> = {};
  const ctx = newCtx(cells, memo, opts);
  for (const ref of Object.keys(cells)) {
    const raw = cells[ref]!;
    if (!raw.startsWith("=")) {
      out[ref] = raw;
      continue;
    }
    out[ref] = shownText(evaluateTop(ref, ctx));
  }
  return out;
}

function evaluateTop(ref: string, ctx: Ctx): Value {
  // A chain longer than the nesting limit is evaluated from its deep end:
  // each deferred cell is finished (and memoised) before the one that needed it.
  const stack = [ref];
  const seen = new Set<string>();
  for (;;) {
    const top = stack[stack.length - 1]!;
    ctx.budget = OPERATION_BUDGET;
    try {
      const v = cellValue(top, ctx);
      stack.pop();
      if (stack.length === 0) return v;
    } catch (e) {
      if (!(e instanceof Defer)) throw e;
      if (seen.has(e.ref)) {
        // Deferred twice without finishing: the chain loops back on itself.
        ctx.memo!.set(e.ref, E.CYCLE);
        continue;
      }
      seen.add(e.ref);
      stack.push(e.ref);
    }
  }
}

