// Is a question something the run can look up with its own read tools, rather
// than ask the user? A wrong "yes" makes the run guess instead of asking, so
// every doubt answers "no".

import type { RunManifest } from "./manifest";

export interface FetchableVerdict {
  fetchable: boolean;
  reason: string;
  tool?: string;
  noun?: string;
}

/** Whether a tool writes or performs an act (the registry knows; the default reads verbs). */
export type WriteTest = (toolName: string) => boolean;

const READ_SEGMENTS = new Set(["list", "get", "read", "search", "fetch", "find", "query", "describe", "scan", "check", "inspect", "status", "preview"]);
const WRITE_SEGMENTS = new Set([
  "send", "create", "delete", "remove", "update", "set", "write", "edit", "move", "rename", "trash", "reply", "draft", "append", "insert",
  "apply", "publish", "post", "upload", "save", "remember", "forget", "grant", "new", "duplicate", "reorder", "run", "schedule",
]);
export const defaultWriteTest: WriteTest = (name) => name.split("_").some((s) => WRITE_SEGMENTS.has(s));

const GENERIC = new Set([
  "agent", "tools", "tool", "list", "get", "read", "search", "fetch", "find", "query", "describe", "scan", "check", "inspect", "status",
  "preview", "both", "headed", "headless", "my", "the", "all", "new", "app", "apps", "nav", "by", "for", "and", "with", "one", "info",
]);
const STOP = new Set([
  "the", "and", "for", "you", "your", "our", "their", "his", "her", "its", "this", "that", "these", "those", "there", "here", "what",
  "which", "who", "whom", "whose", "all", "any", "some", "each", "every", "with", "from", "into", "onto", "about", "have", "has", "had",
  "was", "were", "are", "is", "been", "being", "can", "could", "would", "will", "shall", "should", "may", "might", "must", "not", "one",
]);
const CONNECTIVES =
  /\b(?:because|since|as|so|but|and|while|although|though|whereas|given|when|if|unless|however|therefore|thus|plus|owing to|due to)\b/gi;

/** "ies" → "y"; a final "s" goes unless it is "ss". */
export function singular(w: string): string {
  if (w.endsWith("ies") && w.length > 3) return `${w.slice(0, -3)}y`;
  if (w.endsWith("s") && !w.endsWith("ss")) return w.slice(0, -1);
  return w;
}

export function isReadTool(name: string, writes: WriteTest = defaultWriteTest): boolean {
  return name.split("_").some((s) => READ_SEGMENTS.has(s)) && !writes(name);
}

function toolNouns(name: string): Set<string> {
  const out = new Set<string>();
  for (const w of name.toLowerCase().split(/[_\W]+/)) if (w.length >= 3 && !GENERIC.has(w)) out.add(singular(w));
  return out;
}

const usable = (w: string | undefined): w is string => !!w && w.length >= 3 && !STOP.has(w);
const DATA = "contents|data|items|entries|messages|emails";

/** The data nouns a clause names. */
export function dataNouns(clause: string): string[] {
  const text = clause.toLowerCase();
  const out: string[] = [];
  const add = (w: string | undefined) => {
    if (usable(w) && !out.includes(w)) out.push(w);
  };
  // "<word> contents", "inbox's messages" — but not "… for the <word> data" or "… of the <word> items"
  for (const m of text.matchAll(new RegExp(`(?:(\\S+)\\s+(\\S+)\\s+)?\\b([a-z0-9]+)(?:'s)?\\s+(?:${DATA})\\b`, "g"))) {
    if ((m[1] === "for" || m[1] === "of") && m[2] === "the") continue;
    add(m[3]);
  }
  // "list of <word>", "messages in my <word>"
  for (const m of text.matchAll(new RegExp(`\\b(?:list|listing|copy|text|${DATA})\\s+(?:of|in|from)\\s+(?:(?:my|your|our|the|their|his|her)\\s+)?([a-z0-9]+)`, "g")))
    add(m[1]);
  // "what's in the <word>"
  for (const m of text.matchAll(/\bwhat(?:'s| is)\s+(?:in|on|inside)\s+(?:(?:my|your|our|the|their|his|her)\s+)?([a-z0-9]+)/g)) add(m[1]);
  return out;
}

const DEIXIS_START = /^(?:that|those|this|these|it|him|her|them|the one)\b/i;
const CHOICE = /\b(?:which|whether|should i|pick|choose|one of|prefer|prefers|preferred|preference)\b|\b(?:do|would) you (?:want|prefer|like)\b|\bor\b[^?]*\?\s*$/i;
const CANDIDATES =
  /\b(?:none|more than one|ambiguous|two|three|several|multiple|many)\b[^.?!]*\bmatch(?:es|ed)?\b|\bmatches (?:both|several|multiple)\b|\b\d+\s+[a-z]+s\b/i;
const SHOULD = /\bshould\b/i;
const DEIXIS_SCOPE = /\b(?:that|those|these)\s+[a-z]+/i;

/** The fetchable test, step by step; the reason is logged either way. */
export function fetchableTest(
  question: string,
  tools: ReadonlyArray<{ name: string }>,
  manifest: RunManifest | null,
  writes: WriteTest = defaultWriteTest,
): FetchableVerdict {
  const q = question.trim();
  const no = (reason: string): FetchableVerdict => ({ fetchable: false, reason });
  if (!q) return no("empty");
  if (!manifest) return no("run is undeclared — the ask stands");
  const risky = [...new Set(manifest.deliverables.filter((d) => !d.forbid && !["show", "write", "draft", "memory"].includes(d.kind)).map((d) => d.kind))];
  if (risky.length) return no(`run declares ${risky.join(", ")} — a wrong guess is not recoverable`);
  if (DEIXIS_START.test(q)) return no("deixis — the user pointed at something not in context");
  if (CHOICE.test(q)) return no("a choice, not a lookup");
  if (CANDIDATES.test(q)) return no("candidates are known and do not settle it");
  if (SHOULD.test(q)) return no("a decision about what OUGHT to be — only the user can answer");
  if (DEIXIS_SCOPE.test(q)) return no("deixis — the scope points at something not in context");

  const clauses = q
    .replace(CONNECTIVES, "\n")
    .split(/[^\p{L}\p{N}'\s]|\n/u)
    .map((c) => c.replace(/\s+/g, " ").trim())
    .filter((c) => c !== "");
  const readers = tools.filter((t) => isReadTool(t.name, writes)).map((t) => ({ name: t.name, nouns: toolNouns(t.name) }));
  let first: { tool: string; noun: string } | null = null;
  for (const clause of clauses) {
    const nouns = dataNouns(clause);
    if (nouns.length === 0)
      return no(clauses.length === 1 && clause === q ? "not a data-retrieval request — only the user can supply this" : `not a data-retrieval request — "${clause}" is something only the user can supply`);
    let hit: { tool: string; noun: string } | null = null;
    for (const noun of nouns) {
      const r = readers.find((t) => t.nouns.has(singular(noun)) || t.nouns.has(noun));
      if (r) {
        hit = { tool: r.name, noun };
        break;
      }
    }
    if (!hit) return no(`no tool in this loadout answers it — nothing reads ${nouns.map((n) => `"${n}"`).join("/")}`);
    first ??= hit;
  }
  if (!first) return no("not a data-retrieval request — only the user can supply this");
  return { fetchable: true, reason: `"${first.noun}" is served by ${first.tool}`, tool: first.tool, noun: first.noun };
}

/** The note added to the first user message when the run holds tools for what it would have asked. */
export function fetchableHostNote(items: ReadonlyArray<{ question: string; tool: string }>): string {
  if (items.length === 0) return "";
  const lines = items.slice(0, 3).map((f) => `  • ${f.question} → call \`${f.tool}\``);
  return [
    "(Host note: you are HOLDING tools for the following. Do NOT ask the user for them — fetch them:",
    ...lines,
    "If a tool returns nothing, say so; do not ask the user to paste the data.)",
  ].join("\n");
}

/** The ask tool's one refusal for a question the run can fetch itself. */
export function fetchableAskRefusal(question: string, tool: string): string {
  return `(${question} — not asked. You are holding \`${tool}\`, which answers this: call it instead of asking the user. If it returns nothing, say so in your answer, or ask again and the question will be delivered.)`;
}
