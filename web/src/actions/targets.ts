// Resolving what a prompt names: click targets by label, ordinals, and pages
// and workspaces by reference. The agent's page and workspace tools use the
// same resolution.

export interface ClickTarget {
  id: string;
  label: string;
  hint?: string;
  kind?: string;
  run(): void | Promise<void>;
}

/** The left panel's views, clickable by name. */
export const PANEL_VIEWS = ["tools", "search", "comments", "context"] as const;

export interface ClickInput {
  tools: Array<{ id: string; label: string; run?: () => void; options?: Array<{ id: string; label: string; run: () => void }>; requiresSelection?: boolean }>;
  aiTools: Array<{ id: string; label: string; run?: () => void }>;
  builtInAgents: Array<{ id: string; label: string; run?: () => void }>;
  agents: Array<{ id: string; label: string; run?: () => void }>;
  apps: Array<{ id: string; label: string; say: string }>;
}

export interface ClickEffects {
  /** Opens a second overlay of an entry's options. */
  showOptions(title: string, options: ClickTarget[]): void;
  /** Activates a tool that has no run of its own. */
  activateTool(id: string, opts: { requiresSelection?: boolean }): void;
  /** Dispatches a phrase as a prompt. */
  prompt(text: string): void;
  /** Shows a view of the left panel. */
  panel(view: string): void;
}

/**
 * Everything clickable on the canvas on screen, in order: the Tools entries
 * (an entry with options, then one target per option), the AI tools, the
 * built-in and the canvas's named agents, the rails' apps and the panel views.
 */
export function collectClickTargets(src: ClickInput, fx: ClickEffects): ClickTarget[] {
  const out: ClickTarget[] = [];
  for (const t of src.tools) {
    if (t.options && t.options.length > 0) {
      const opts: ClickTarget[] = t.options.map((o) => ({ id: `${t.id}:${o.id}`, label: o.label, hint: t.label.toLowerCase(), kind: "option", run: o.run }));
      out.push({ id: t.id, label: t.label, kind: "tool", run: () => fx.showOptions(`${t.label} — say a number or a name`, opts) });
      out.push(...opts);
    } else {
      out.push({ id: t.id, label: t.label, kind: "tool", run: t.run ?? (() => fx.activateTool(t.id, t.requiresSelection ? { requiresSelection: true } : {})) });
    }
  }
  const plain = (list: ClickInput["aiTools"], hint: string | undefined, kind: string) =>
    list.map((e): ClickTarget => ({ id: e.id, label: e.label, ...(hint ? { hint } : {}), kind, run: e.run ?? (() => fx.activateTool(e.id, {})) }));
  out.push(...plain(src.aiTools, "ai tools", "ai-tool"), ...plain(src.builtInAgents, undefined, "agent"), ...plain(src.agents, "agent", "agent"));
  out.push(...src.apps.map((a): ClickTarget => ({ id: a.id, label: a.label, hint: "app", kind: "app", run: () => fx.prompt(a.say) })));
  out.push(...PANEL_VIEWS.map((v): ClickTarget => ({ id: `panel:${v}`, label: v, hint: "panel", kind: "panel", run: () => fx.panel(v) })));
  return out;
}

export type Resolution<T> = { kind: "one"; target: T } | { kind: "many"; targets: T[] } | { kind: "none" };

/** Label equals, then starts with, then contains: the first rule with one hit wins; several hits answer "many". */
export function resolveTargets<T extends { label: string }>(text: string, targets: readonly T[]): Resolution<T> {
  const t = text.trim().toLowerCase();
  if (t === "") return { kind: "none" };
  const rules: Array<(l: string) => boolean> = [(l) => l === t, (l) => l.startsWith(t), (l) => l.includes(t)];
  for (const rule of rules) {
    const hits = targets.filter((x) => rule(x.label.toLowerCase()));
    if (hits.length === 1) return { kind: "one", target: hits[0]! };
    if (hits.length > 1) return { kind: "many", targets: hits };
  }
  return { kind: "none" };
}

/** Keys are pressed, never clicked. */
export const KEY_NAMES =
  /^(?:enter|return|escape|esc|tab|space|delete|backspace|shift|ctrl|control|cmd|command|alt|option|up|down|left|right|(?:up|down|left|right) arrow|arrow (?:up|down|left|right)|home|end|f(?:[1-9]|1[0-2]))$/i;

const ORDINALS = ["first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth", "tenth"];

/** 1-based; "last" is `count`; null when the text is no ordinal. */
export function parseOrdinal(text: string, count: number): number | null {
  let t = text.trim().toLowerCase().replace(/^the\s+/, "").replace(/\s+one$/, "").replace(/^#\s*/, "");
  t = t.trim();
  if (/^\d+$/.test(t)) return Number(t) >= 1 ? Number(t) : null;
  if (t === "last") return count >= 1 ? count : null;
  const i = ORDINALS.indexOf(t);
  return i >= 0 ? i + 1 : null;
}

export interface Titled {
  id: string;
  title: string;
}

export type RefResult<T> = { kind: "one"; item: T } | { kind: "ambiguous"; candidates: T[] } | { kind: "none" };

/**
 * Finds a page (or workspace) by reference: "current"/"this" (then `current`),
 * an id, an ordinal among `items`, an exact title, then a title containing the text.
 */
export function resolveRef<T extends Titled>(
  ref: string,
  items: readonly T[],
  current: T | null,
  currentWords: RegExp,
): RefResult<T> {
  const r = ref.trim().replace(/^["“”']+|["“”']+$/g, "").trim();
  if (r === "" || currentWords.test(r)) return current ? { kind: "one", item: current } : { kind: "none" };
  const byId = items.find((i) => i.id === r);
  if (byId) return { kind: "one", item: byId };
  const n = parseOrdinal(r, items.length);
  if (n !== null) return n <= items.length ? { kind: "one", item: items[n - 1]! } : { kind: "none" };
  const low = r.toLowerCase();
  const exact = items.filter((i) => i.title.toLowerCase() === low);
  if (exact.length === 1) return { kind: "one", item: exact[0]! };
  if (exact.length > 1) return { kind: "ambiguous", candidates: exact.slice(0, 3) };
  const part = items.filter((i) => i.title.toLowerCase().includes(low));
  if (part.length === 1) return { kind: "one", item: part[0]! };
  if (part.length > 1) return { kind: "ambiguous", candidates: part.slice(0, 3) };
  return { kind: "none" };
}

export const PAGE_CURRENT = /^(?:current|this)(?:\s+(?:pack|page|doc|document))?$/i;
export const WORKSPACE_CURRENT = /^(?:current|this|active)(?:\s+(?:workspace|one))?$/i;

export const listCandidates = (c: readonly Titled[]) => c.map((x, i) => `${i + 1}. “${x.title}”`).join(", ");
