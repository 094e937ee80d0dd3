// Fills the empty properties of a routed action from the prompt's own words,
// so a short command that says what it wants ("rename this workspace to
// Travel", "forward this to ann@example.org") runs instead of asking for it.
// Values come from what the text plainly holds: a quoted value, a labelled
// one ("called X", "title: X"), a value of the property's own kind (an
// address, a link, a range, one of its allowed words, a lone number), and for
// the one required property still empty, what the prompt says beyond the
// words it shares with one of the action's examples. Never a guess at more.

import type { ArgumentExtractor } from "./kernel";
import type { ActionSpec, SchemaProperty } from "./types";

const EMAIL = /[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/;
const URL_TEXT = /\bhttps?:\/\/[^\s"“”'‘’<>]+|\b(?:[a-z0-9-]+\.)+[a-z]{2,}(?:\/[^\s"“”'‘’<>]*)?/i;
const RANGE = /\b[A-Z]{1,3}[0-9]{1,7}(?::[A-Z]{1,3}[0-9]{1,7})?\b/i;
const QUOTED = /"([^"]+)"|“([^”]+)”|‘([^’]+)’|'([^']+)'/;
const NUMBER = /(?<![\w.])-?\d+(?:\.\d+)?(?![\w.])/g;
// Words that lead into a value without being part of it.
const LEAD = new Set(["the", "a", "an", "to", "my", "for", "about", "called", "named", "titled", "as", "this", "that", "into", "on", "of"]);

type Kind = "email" | "url" | "range" | "text";

function kindOf(name: string, p: SchemaProperty): Kind {
  const d = (p.description ?? "").toLowerCase();
  if (/^(to|cc|bcc|email|recipient)$/i.test(name) || /e-?mail/.test(d)) return "email";
  if (/^(url|link|href)$/i.test(name) || /\burl\b|\bthe address\b|\blink\b/.test(d)) return "url";
  if (/^range$/i.test(name)) return "range";
  return "text";
}

const isEmpty = (v: unknown) => v === undefined || v === null || (typeof v === "string" && v.trim() === "");
const words = (s: string) => s.split(/\s+/).filter(Boolean);
const clean = (s: string) => s.trim().replace(/^[\s,:;-]+|[\s,.;!?]+$/g, "");

/** A value the property's name labels in the text: "called X", "title: X", "for X" of a query. */
function labelled(name: string, text: string): string | null {
  const forms: RegExp[] = [new RegExp(`\\b${name}\\s*(?:is|=|:)\\s*(.+)$`, "i")];
  if (/^(title|name|label)$/i.test(name)) forms.push(/\b(?:called|named|titled)\s+(.+)$/i);
  if (/^(query|q|search)$/i.test(name)) forms.push(/\bfor\s+(.+)$/i);
  if (/^(subject|topic)$/i.test(name)) forms.push(/\babout\s+(.+)$/i);
  for (const f of forms) {
    const m = f.exec(text);
    if (m && clean(m[1]!)) return clean(m[1]!);
  }
  return null;
}

/** What the prompt says beyond the leading words it shares with the closest example. */
function beyondExample(examples: readonly string[], text: string): string | null {
  const said = words(text);
  let best = 0;
  for (const ex of examples) {
    const w = words(ex);
    let n = 0;
    while (n < w.length && n < said.length && w[n]!.toLowerCase() === said[n]!.toLowerCase()) n++;
    best = Math.max(best, n);
  }
  if (best === 0) return null;
  let rest = said.slice(best);
  while (rest.length > 1 && LEAD.has(rest[0]!.toLowerCase())) rest = rest.slice(1);
  const value = clean(rest.join(" "));
  return value && !LEAD.has(value.toLowerCase()) ? value : null;
}

function extract(action: ActionSpec, prompt: string, known: Record<string, unknown>): Record<string, unknown> {
  const props = action.inputSchema?.properties ?? {};
  const required = new Set(action.inputSchema?.required ?? []);
  const todo = Object.entries(props)
    .filter(([k]) => isEmpty(known[k]))
    .sort(([a], [b]) => Number(required.has(b)) - Number(required.has(a)));
  const out: Record<string, unknown> = {};
  let text = prompt.trim();
  // A value taken leaves the text, so it is not taken twice.
  const take = (k: string, v: unknown, span?: string) => {
    out[k] = v;
    if (span) text = text.replace(span, " ").replace(/\s+/g, " ").trim();
  };
  let quotedUsed = false;
  for (const [k, p] of todo) {
    if (p.type === "boolean") continue;
    if (p.enum) {
      const hits = p.enum.filter((e) => typeof e === "string" && new RegExp(`\\b${e.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\b`, "i").test(text));
      if (hits.length === 1) take(k, hits[0]);
      continue;
    }
    if (p.type === "number" || p.type === "integer") {
      const nums = text.match(NUMBER) ?? [];
      if (nums.length === 1) take(k, Number(nums[0]), nums[0]);
      continue;
    }
    const kind = kindOf(k, p);
    if (kind !== "text") {
      const m = (kind === "email" ? EMAIL : kind === "url" ? URL_TEXT : RANGE).exec(text);
      if (m) take(k, kind === "range" ? m[0].toUpperCase() : m[0], m[0]);
      continue;
    }
    const q = quotedUsed ? null : QUOTED.exec(text);
    if (q) {
      quotedUsed = true;
      take(k, q[1] ?? q[2] ?? q[3] ?? q[4], q[0]);
      continue;
    }
    const l = labelled(k, text);
    if (l) take(k, l, l);
  }
  const left = todo.filter(([k, p]) => required.has(k) && out[k] === undefined && !p.enum && (p.type ?? "string") === "string" && kindOf(k, p) === "text");
  if (left.length === 1) {
    const v = beyondExample(action.examples, text);
    if (v) out[left[0]![0]] = v;
  }
  return out;
}

/** The router kernel's argument extractor. */
export const extractArguments: ArgumentExtractor = async (action, prompt, known) => extract(action, prompt, known);
