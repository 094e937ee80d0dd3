// The argument validator the loop runs before dispatch: it mends what a model
// commonly gets wrong (an alias key, a number sent as text) and refuses what it
// cannot mend, once per tool per turn; the next call of that tool goes through
// as it is and the tool decides.

import { WRITE_DOOR } from "./families";
import type { PropertySchema, ToolDef } from "./types";

export type Validation =
  | { kind: "ok"; input: Record<string, unknown> }
  | { kind: "fixed"; input: Record<string, unknown>; notes: string[] }
  | { kind: "refuse"; message: string };

const ALIASES: Readonly<Record<string, readonly string[]>> = {
  doc_id: ["doc"],
  doc: ["doc_id"],
  page: ["doc", "doc_id"],
  page_id: ["doc_id", "doc"],
  old_str: ["old_string"],
  new_str: ["new_string"],
  old_string: ["old_str"],
  new_string: ["new_str"],
  content: ["markdown"],
  text: ["markdown"],
  md: ["markdown"],
};

const WRITE_DOOR_OPS: Readonly<Record<string, readonly string[]>> = {
  append: ["markdown", "section"],
  insert_after: ["markdown", "anchor"],
  replace: ["markdown", "old_string"],
};

const q = (s: string) => `"${s}"`;

function shapeOf(v: unknown): string {
  if (v === null) return "null";
  if (Array.isArray(v)) return "array";
  return typeof v;
}

function wants(p: PropertySchema): "array" | "object" | "number" | "integer" | "string" | "boolean" | null {
  const t = p.type;
  return t === "array" || t === "object" || t === "number" || t === "integer" || t === "string" || t === "boolean" ? t : null;
}

const DECIMAL = /^-?\d+(\.\d+)?$/;

/** Checks and mends one call's input against its declaration. */
export function validateToolInput(def: ToolDef, input: Record<string, unknown>): Validation {
  const tool = def.name;
  const props = def.inputSchema?.properties ?? {};
  const known = new Set(Object.keys(props));
  const required = def.inputSchema?.required ?? [];
  const out: Record<string, unknown> = { ...input };
  const notes: string[] = [];

  // 1. Unknown keys take a known alias that is not already present.
  for (const key of Object.keys(input)) {
    if (known.has(key)) continue;
    const to = (ALIASES[key] ?? []).find((a) => known.has(a) && !(a in out));
    if (!to) continue;
    out[to] = out[key];
    delete out[key];
    notes.push(`${key}→${to}`);
  }

  // 2. Scalars of the wrong kind that say what was meant (notes name keys and kinds, never values: they are logged).
  for (const [key, p] of Object.entries(props)) {
    if (!(key in out)) continue;
    const v = out[key];
    const want = wants(p);
    if (want === "string" && (typeof v === "number" || typeof v === "boolean")) {
      out[key] = String(v);
      notes.push(`${key}: ${typeof v}→string`);
    } else if ((want === "number" || want === "integer") && typeof v === "string" && DECIMAL.test(v.trim())) {
      out[key] = Number(v.trim());
      notes.push(`${key}: string→number`);
    }
  }

  // 3. Missing required properties.
  const missing = required.filter((k) => out[k] === undefined || out[k] === null);
  if (missing.length) {
    const declared = Object.keys(props).map((k) => (required.includes(k) ? k : `${k}?`));
    return { kind: "refuse", message: `(${tool}: missing required ${missing.map(q).join(", ")} — the schema declares ${declared.join(", ")}. Nothing was run.)` };
  }

  // 4. Enumerations and shapes.
  for (const [key, p] of Object.entries(props)) {
    if (!(key in out) || out[key] === undefined) continue;
    const v = out[key];
    if (p.enum && !p.enum.some((e) => e === v))
      return { kind: "refuse", message: `(${tool}: ${q(key)} must be one of ${JSON.stringify(p.enum)} — got ${JSON.stringify(v)}. Nothing was run.)` };
    const want = wants(p);
    if (!want) continue;
    const got = shapeOf(v);
    const fits =
      want === "array" ? got === "array" : want === "object" ? got === "object" : want === "integer" ? got === "number" && Number.isInteger(v) : want === "number" ? got === "number" : got === want;
    if (fits) continue;
    if (want === "integer" && got === "number") continue; // a fraction for an integer: the tool rounds or refuses
    if (v === null) continue;
    const must = want === "array" ? "an array" : want === "object" ? "an object" : `a ${want}`;
    return { kind: "refuse", message: `(${tool}: ${q(key)} must be ${must} — got ${got}. Nothing was run.)` };
  }

  // 5. The write door's fields belong to its op.
  if (tool === WRITE_DOOR && typeof out.op === "string" && WRITE_DOOR_OPS[out.op]) {
    const op = out.op;
    const takes = WRITE_DOOR_OPS[op]!;
    const strays: string[] = [];
    for (const [other, fields] of Object.entries(WRITE_DOOR_OPS)) {
      if (other === op) continue;
      for (const f of fields) if (!takes.includes(f) && f in out && !strays.some((s) => s.startsWith(`"${f}"`))) strays.push(`"${f}" belongs to op "${other}"`);
    }
    if (strays.length)
      return {
        kind: "refuse",
        message: `(${WRITE_DOOR}: op "${op}" takes ${takes.map(q).join(", ")} only — ${strays.join("; ")}. Re-issue with the fields of ONE op. Nothing was run.)`,
      };
  }

  if (notes.length) {
    console.info(`[validator] fixed ${tool}: ${notes.join(", ")}`);
    return { kind: "fixed", input: out, notes };
  }
  return { kind: "ok", input: out };
}

/** The validator of one turn: a refusal is given once per tool, then the tool decides. */
export class TurnValidator {
  private readonly refused = new Set<string>();

  check(def: ToolDef, input: Record<string, unknown>): Validation {
    if (def.name.includes("__")) return { kind: "ok", input };
    const v = validateToolInput(def, input);
    if (v.kind !== "refuse") return v;
    if (this.refused.has(def.name)) return { kind: "ok", input };
    this.refused.add(def.name);
    return v;
  }
}
