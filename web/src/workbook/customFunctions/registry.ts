// The workbook's custom functions: defining and deleting them, listing them
// for people and for models, the registry version caches key on, and the
// cells whose formulas depend on them.

import { FUNCTION_NAMES } from "../formula/builtins";
import { parseRef } from "../formula/refs";
import type { Cell, ScriptFunction } from "../types";
import { djb2, validateBody, validateParams } from "./validate";

export interface CustomMaps {
  definedNames?: Record<string, string>;
  functions?: Record<string, ScriptFunction>;
}

/** The detail of a define-or-delete request (the "halm:sheet-define-function" page event). */
export interface DefineRequest {
  name?: unknown;
  op?: "define" | "delete";
  kind?: "lambda" | "js";
  lambda?: unknown;
  params?: unknown;
  body?: unknown;
  description?: unknown;
}

export type DefineOutcome =
  | { outcome: "error"; message: string }
  | {
      outcome: "acted";
      note: string;
      receipt: { name: string; op: "define" | "delete"; signature: string; functions: string[] };
      /** The maps to save; an empty map is left out. */
      maps: CustomMaps;
    };

const NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;
const CELL_LIKE = /^[A-Za-z]+[0-9]+$/;
const KEYWORDS = new Set(["LET", "LAMBDA", "TRUE", "FALSE"]);
const BUILTINS = new Set<string>(FUNCTION_NAMES);

/** Null when a name may be defined, else the reason. */
export function nameRefusal(name: string): string | null {
  if (name === "") return "name is required";
  if (!NAME.test(name)) return "name must start with a letter/underscore and contain only letters, digits, and underscores";
  if (CELL_LIKE.test(name)) return `"${name}" looks like a cell reference`;
  const upper = name.toUpperCase();
  if (KEYWORDS.has(upper)) return `"${name}" is a reserved keyword`;
  if (BUILTINS.has(upper)) return `"${name}" is a built-in function — pick a different name`;
  return null;
}

function withoutKey<T>(map: Record<string, T> | undefined, key: string): Record<string, T> {
  const out = { ...map };
  delete out[key];
  return out;
}

function cleanMaps(definedNames: Record<string, string>, functions: Record<string, ScriptFunction>): CustomMaps {
  const maps: CustomMaps = {};
  if (Object.keys(definedNames).length > 0) maps.definedNames = definedNames;
  if (Object.keys(functions).length > 0) maps.functions = functions;
  return maps;
}

/** Defines or deletes a custom function on a workbook's maps. */
export function defineFunction(current: CustomMaps, req: DefineRequest): DefineOutcome {
  if (typeof req.name !== "string") return { outcome: "error", message: "define_function needs a name." };
  const name = req.name.trim();
  const upper = name.toUpperCase();
  const fail = (reason: string): DefineOutcome => ({ outcome: "error", message: `Can't define "${name}": ${reason}` });

  if (req.op === "delete") {
    const inNames = current.definedNames?.[upper] !== undefined;
    const inFunctions = current.functions?.[upper] !== undefined;
    if (!inNames && !inFunctions) return { outcome: "error", message: `No custom function named "${name}" to delete.` };
    const maps = cleanMaps(withoutKey(current.definedNames, upper), withoutKey(current.functions, upper));
    return {
      outcome: "acted",
      note: `deleted custom function ${upper}`,
      receipt: { name: upper, op: "delete", signature: upper, functions: listFunctions(maps).map((f) => f.signature) },
      maps,
    };
  }

  const refusal = nameRefusal(name);
  if (refusal) return fail(refusal);

  if (req.kind === "js") {
    const paramFault = validateParams(req.params ?? []);
    if (paramFault) return fail(paramFault);
    const bodyFault = validateBody(req.body);
    if (bodyFault) return fail(bodyFault);
    const fn: ScriptFunction = { name: upper, params: [...((req.params as string[] | undefined) ?? [])], body: req.body as string };
    if (typeof req.description === "string" && req.description.trim() !== "") fn.description = req.description.trim();
    const maps = cleanMaps(withoutKey(current.definedNames, upper), { ...current.functions, [upper]: fn });
    const signature = `${upper}(${fn.params.join(", ")})`;
    return {
      outcome: "acted",
      note: `defined ${signature}`,
      receipt: { name: upper, op: "define", signature, functions: listFunctions(maps).map((f) => f.signature) },
      maps,
    };
  }

  const raw = typeof req.lambda === "string" && req.lambda.trim() !== "" ? req.lambda : typeof req.body === "string" ? req.body : "";
  const text = raw.trim();
  if (text === "") return fail("needs a LAMBDA/definition (e.g. =LAMBDA(x, x*2)).");
  const definition = text.startsWith("=") ? text : `=${text}`;
  const maps = cleanMaps({ ...current.definedNames, [upper]: definition }, withoutKey(current.functions, upper));
  const entry = listFunctions(maps).find((f) => f.name === upper)!;
  return {
    outcome: "acted",
    note: `defined ${definition}`,
    receipt: { name: upper, op: "define", signature: entry.signature, functions: listFunctions(maps).map((f) => f.signature) },
    maps,
  };
}

/** The parameters of a LAMBDA definition (any case, "=" optional); null for a constant. */
export function lambdaParams(definition: string): string[] | null {
  const m = /^=?\s*LAMBDA\s*\(([\s\S]*)\)\s*$/i.exec(definition.trim());
  if (!m) return null;
  const parts: string[] = [];
  let depth = 0;
  let quoted = false;
  let cur = "";
  for (const ch of m[1]!) {
    if (ch === '"') quoted = !quoted;
    if (!quoted) {
      if (ch === "(") depth++;
      else if (ch === ")") depth--;
      else if (ch === "," && depth === 0) {
        parts.push(cur.trim());
        cur = "";
        continue;
      }
    }
    cur += ch;
  }
  parts.push(cur.trim());
  if (parts.length < 2) return null;
  return parts.slice(0, -1);
}

export type FunctionListing =
  | { name: string; kind: "lambda"; signature: string; definition: string }
  | { name: string; kind: "constant"; signature: string; definition: string }
  | { name: string; kind: "js"; signature: string; description?: string };

/** Every custom function of a workbook: defined names first, then script functions. */
export function listFunctions(maps: CustomMaps): FunctionListing[] {
  const out: FunctionListing[] = [];
  for (const [name, definition] of Object.entries(maps.definedNames ?? {})) {
    const params = lambdaParams(definition);
    out.push(params ? { name, kind: "lambda", signature: `${name}(${params.join(", ")})`, definition } : { name, kind: "constant", signature: name, definition });
  }
  for (const [name, fn] of Object.entries(maps.functions ?? {})) {
    const entry: FunctionListing = { name, kind: "js", signature: `${name}(${fn.params.join(", ")})` };
    if (fn.description) entry.description = fn.description;
    out.push(entry);
  }
  return out;
}

/** The listing as a model's prompt reads it; empty text when there are none. */
export function renderListingForPrompt(listing: readonly FunctionListing[]): string {
  if (listing.length === 0) return "";
  const lines = listing.map((f) => {
    if (f.kind === "js") return `  ${f.signature} — ${f.description ?? "custom script"}`;
    if (f.kind === "lambda") return `  ${f.signature} — defined as ${f.definition}`;
    return `  ${f.signature} = ${f.definition}`;
  });
  return ["CUSTOM FUNCTIONS defined in THIS workspace (call them exactly like built-ins):", ...lines].join("\n");
}

const wholeWord = (name: string) => new RegExp(`(?<![A-Za-z0-9_])${name}(?![A-Za-z0-9_])`, "i");

/** The formula bar's hint for the custom names a formula being edited uses; null when it uses none. */
export function formulaBarHint(text: string, listing: readonly FunctionListing[]): string | null {
  const parts: string[] = [];
  for (const f of listing) {
    if (!wholeWord(f.name).test(text)) continue;
    if (f.kind === "js") parts.push(`${f.signature} — ${f.description ?? "custom script (baked on export)"}`);
    else parts.push(`${f.name} = ${f.definition}`);
  }
  return parts.length === 0 ? null : `ƒ ${parts.join("   ·   ")}`;
}

/** Every name a workbook's formulas may call: the built-ins and the custom names. */
export function knownNames(maps: CustomMaps): string[] {
  return [...FUNCTION_NAMES, ...Object.keys(maps.definedNames ?? {}), ...Object.keys(maps.functions ?? {})];
}

/** A version of the custom-function maps for caches of evaluated sheets. */
export function registryVersion(maps: CustomMaps): number {
  const reduced: Record<string, string> = {};
  for (const [name, fn] of Object.entries(maps.functions ?? {})) reduced[name] = `${fn.params.join(",")}\u0000${fn.body}`;
  return djb2(JSON.stringify(maps.definedNames ?? {}) + JSON.stringify(reduced));
}

/**
 * The cells whose formulas use a custom function, sorted by row then column:
 * a call (NAME then "(") of a script function or lambda, or a constant's name as a word.
 */
export function cellsUsingCustomFunctions(cells: Readonly<Record<string, Cell>>, maps: CustomMaps): string[] {
  const tests: RegExp[] = [];
  for (const f of listFunctions(maps)) {
    tests.push(f.kind === "constant" ? wholeWord(f.name) : new RegExp(`(?<![A-Za-z0-9_])${f.name}\\s*\\(`, "i"));
  }
  if (tests.length === 0) return [];
  const hits = Object.entries(cells)
    .filter(([, c]) => c.formula !== undefined && tests.some((t) => t.test(c.formula!)))
    .map(([ref]) => ({ ref, pos: parseRef(ref) ?? { col: 0, row: 0 } }));
  hits.sort((a, b) => a.pos.row - b.pos.row || a.pos.col - b.pos.col);
  return hits.map((h) => h.ref);
}
