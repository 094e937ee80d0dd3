// What a run commits to: deliverables in a closed vocabulary, their checks,
// the normal form a declared manifest is kept in, and its one-line summary.

export const DELIVERABLE_KINDS = ["show", "write", "save", "send", "reply", "draft", "schedule", "delete", "meta", "memory"] as const;
export type DeliverableKind = (typeof DELIVERABLE_KINDS)[number];
export const WRITE_INTENTS = ["verbatim", "transform", "research"] as const;
export type WriteIntent = (typeof WRITE_INTENTS)[number];

export const MAX_DELIVERABLES = 12;
export const MAX_NOTE = 500;
export const MAX_TARGET = 200;
export const MAX_CONDITION = 300;
export const MAX_SECTIONS = 4;
export const MAX_SECTION_TITLE = 80;

export interface Deliverable {
  kind: DeliverableKind;
  target?: string;
  forbid?: boolean;
  order?: number;
  condition?: string;
  intent?: WriteIntent;
  sections?: string[];
}

export interface RunManifest {
  deliverables: Deliverable[];
  note?: string;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isKind = (k: unknown): k is DeliverableKind => typeof k === "string" && (DELIVERABLE_KINDS as readonly string[]).includes(k);
const isIntent = (x: unknown): x is WriteIntent => typeof x === "string" && (WRITE_INTENTS as readonly string[]).includes(x);
const chars = (s: string) => Array.from(s).length;
const cut = (s: string, n: number) => Array.from(s).slice(0, n).join("");

/** A write target: where a "write" lands. */
function isWriteTarget(t: string): boolean {
  return t === "active" || t === "new" || t === "sheet" || t === "deck" || t.startsWith("named:");
}

/** Every fault of a manifest, not only the first. */
export function validateManifest(m: unknown): string[] {
  if (!isObject(m)) return ["manifest is not an object"];
  const errors: string[] = [];
  const ds = m.deliverables;
  if (!Array.isArray(ds)) errors.push("deliverables is not an array");
  else if (ds.length === 0) errors.push("deliverables is empty");
  else if (ds.length > MAX_DELIVERABLES) errors.push(`too many deliverables (${ds.length} > ${MAX_DELIVERABLES})`);
  if (m.note !== undefined && (typeof m.note !== "string" || chars(m.note) > MAX_NOTE)) errors.push(`note must be a string ≤ ${MAX_NOTE} chars`);
  if (!Array.isArray(ds)) return errors;
  ds.forEach((d, i) => {
    const at = `deliverable[${i}]`;
    if (!isObject(d)) {
      errors.push(`${at} is not an object`);
      return;
    }
    if (!isKind(d.kind)) errors.push(`${at}.kind "${String(d.kind)}" is not in the closed vocabulary`);
    if (d.target !== undefined) {
      if (typeof d.target !== "string" || d.target === "" || chars(d.target) > MAX_TARGET) errors.push(`${at}.target must be a non-empty string ≤ ${MAX_TARGET} chars`);
      else if (d.kind === "write") {
        if (!isWriteTarget(d.target)) errors.push(`${at}.target "${d.target}" is not a write target (active|new|sheet|deck|named:<title>)`);
        else if (d.target.startsWith("named:") && d.target.slice(6).trim() === "") errors.push(`${at}.target named:<title> needs a title`);
      }
    }
    if (d.forbid !== undefined && typeof d.forbid !== "boolean") errors.push(`${at}.forbid must be a boolean`);
    if (d.order !== undefined && (typeof d.order !== "number" || !Number.isFinite(d.order))) errors.push(`${at}.order must be a finite number`);
    if (d.condition !== undefined && (typeof d.condition !== "string" || chars(d.condition) > MAX_CONDITION))
      errors.push(`${at}.condition must be a string ≤ ${MAX_CONDITION} chars`);
    if (d.intent !== undefined && (d.kind !== "write" || !isIntent(d.intent)))
      errors.push(`${at}.intent "${String(d.intent)}" is not a write intent (verbatim|transform|research) on a write`);
    if (d.sections !== undefined) {
      if (d.kind !== "write" || d.intent !== "research") errors.push(`${at}.sections is licensed only by write + intent: research`);
      else if (
        !Array.isArray(d.sections) ||
        d.sections.length < 1 ||
        d.sections.length > MAX_SECTIONS ||
        d.sections.some((s) => typeof s !== "string" || s.trim() === "" || chars(s) > MAX_SECTION_TITLE)
      )
        errors.push(`${at}.sections must be 1..${MAX_SECTIONS} non-empty titles ≤ ${MAX_SECTION_TITLE} chars`);
    }
  });
  return errors;
}

function normalSections(raw: unknown): string[] | undefined {
  if (!Array.isArray(raw)) return undefined;
  const out: string[] = [];
  for (const s of raw) {
    if (typeof s !== "string") continue;
    const t = cut(s.trim(), MAX_SECTION_TITLE).trim();
    if (t && !out.includes(t)) out.push(t);
    if (out.length === MAX_SECTIONS) break;
  }
  return out.length ? out : undefined;
}

/** A declared manifest in its kept form, or null when what is left is still invalid. */
export function normaliseManifest(raw: unknown): RunManifest | null {
  if (!isObject(raw) || !Array.isArray(raw.deliverables)) return null;
  const out: Deliverable[] = [];
  for (const d of raw.deliverables) {
    if (!isObject(d) || !isKind(d.kind)) continue;
    const n: Deliverable = { kind: d.kind };
    if (typeof d.target === "string" && d.target !== "") n.target = d.target;
    if (typeof d.forbid === "boolean") n.forbid = d.forbid;
    if (typeof d.order === "number" && Number.isFinite(d.order)) n.order = d.order;
    if (typeof d.condition === "string" && d.condition !== "") n.condition = d.condition;
    if (d.kind === "write" && isIntent(d.intent)) n.intent = d.intent;
    if (n.intent === "research") {
      const sections = normalSections(d.sections);
      if (sections) n.sections = sections;
    }
    const same = out.some((o) => o.kind === n.kind && o.target === n.target && (o.forbid ?? false) === (n.forbid ?? false));
    if (!same) out.push(n);
  }
  const m: RunManifest = { deliverables: out };
  if (typeof raw.note === "string") m.note = cut(raw.note, MAX_NOTE);
  return validateManifest(m).length === 0 ? m : null;
}

/** "kind" or "kind:target" joined by " + ", then the forbidden ones. */
export function manifestSummary(m: RunManifest | null): string {
  const ds = m?.deliverables ?? [];
  const name = (d: Deliverable) => (d.target ? `${d.kind}:${d.target}` : d.kind);
  const allowed = ds.filter((d) => !d.forbid).map(name);
  const forbidden = ds.filter((d) => d.forbid).map(name);
  const head = allowed.length ? allowed.join(" + ") : "(nothing declared)";
  return forbidden.length ? `${head} (forbid: ${forbidden.join(", ")})` : head;
}

/** The distinct kinds the user forbade. */
export function forbiddenKinds(m: RunManifest | null | undefined): DeliverableKind[] {
  const out: DeliverableKind[] = [];
  for (const d of m?.deliverables ?? []) if (d.forbid && !out.includes(d.kind)) out.push(d.kind);
  return out;
}

/** The manifest in the research driver's terms (it names the negation "forbidden"). */
export function researchManifest(m: RunManifest): { deliverables: Array<{ kind: string; intent?: string; forbidden?: boolean; sections?: string[]; target?: string }> } {
  return {
    deliverables: m.deliverables.map((d) => ({
      kind: d.kind,
      ...(d.intent ? { intent: d.intent } : {}),
      ...(d.forbid !== undefined ? { forbidden: d.forbid } : {}),
      ...(d.sections ? { sections: d.sections } : {}),
      ...(d.target ? { target: d.target } : {}),
    })),
  };
}
