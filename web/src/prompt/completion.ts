// History browsing and ghost completion of the bar.

export const GHOST_MAX = 80;

const TEMPLATES: readonly string[] = [
  "summarise this page",
  "summarise this page in three bullet points",
  "rewrite this paragraph to be clearer",
  "translate this page to French",
  "make a table of the key figures",
  "create a document about ",
  "draft an email to ",
  "what are the open tasks on this page?",
  "turn this list into a checklist",
  "explain this in simple terms",
  "list the action items from this page",
  "go to sheets",
  "open settings",
];

/** The history the arrows step through: the AI store's prompts, then the recent prompts, once each. */
export function promptHistory(aiPrompts: readonly string[], recent: readonly string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const p of [...aiPrompts, ...recent]) {
    if (!p || seen.has(p)) continue;
    seen.add(p);
    out.push(p);
  }
  return out;
}

/** The ghost text after what was typed, or "". */
export function ghostFor(typed: string, history: readonly string[]): string {
  if (typed.startsWith("/") || typed.startsWith("@")) return "";
  const n = Array.from(typed).length;
  const low = typed.toLowerCase();
  if (n >= 3) {
    const hit = history.find((h) => h.length > typed.length && h.toLowerCase().startsWith(low));
    if (hit) return shape(hit.slice(typed.length));
  }
  if (n >= 4) {
    const t = TEMPLATES.find((x) => x.length > typed.length && x.startsWith(low));
    if (t) return shape(t.slice(typed.length));
  }
  return "";
}

function shape(rest: string): string {
  const line = rest.split("\n")[0];
  const cs = Array.from(line);
  return cs.length > GHOST_MAX ? `${cs.slice(0, GHOST_MAX).join("")}…` : line;
}

/** The text the ghost accepts into the bar (without the ellipsis of a cut ghost). */
export function acceptGhost(typed: string, history: readonly string[]): string {
  if (typed.startsWith("/") || typed.startsWith("@")) return typed;
  const low = typed.toLowerCase();
  if (Array.from(typed).length >= 3) {
    const hit = history.find((h) => h.length > typed.length && h.toLowerCase().startsWith(low));
    if (hit) return typed + hit.slice(typed.length).split("\n")[0];
  }
  if (Array.from(typed).length >= 4) {
    const t = TEMPLATES.find((x) => x.length > typed.length && x.startsWith(low));
    if (t) return typed + t.slice(typed.length);
  }
  return typed;
}
