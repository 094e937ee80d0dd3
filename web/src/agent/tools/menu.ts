// A turn's tool menu: the hot tools whose full declarations go to the model,
// the cold menu naming the rest by family, and the family loader that moves a
// family into the hot set.

import { ALL_HOT, ALWAYS_HOT_FAMILIES, ALWAYS_HOT_TOOLS, familyOf, FAMILY_LOADER, HOME_FAMILIES, homeItems, SWITCH_CANVAS, type RunContext } from "./families";
import type { ToolDef } from "./types";

export interface MenuOptions {
  context: RunContext;
  /** Home surfaces of the turn (a surface tag, an agent's app tags); empty → the default list. */
  homeSurfaces?: readonly string[];
  /** Everything hot (no families). */
  allHot?: boolean;
  /** The cold menu lists names only. */
  namesOnly?: boolean;
  /** Tools added to the hot set (the verification report). */
  extraHot?: readonly string[];
}

const FIRST_SENTENCE_MAX = 120;

/** The first sentence of a description, at most 120 characters. */
export function firstSentence(text: string): string {
  const flat = text.replace(/\s+/g, " ").trim();
  const m = /^(.*?[.!?])(\s|$)/.exec(flat);
  const sentence = m ? m[1]! : flat;
  const chars = Array.from(sentence);
  return chars.length > FIRST_SENTENCE_MAX ? chars.slice(0, FIRST_SENTENCE_MAX).join("") : sentence;
}

export class ToolMenu {
  private readonly hotNames = new Set<string>();
  private readonly loadedFamilies = new Set<string>();
  private readonly byName: Map<string, ToolDef>;

  constructor(
    readonly tools: readonly ToolDef[],
    private readonly opts: MenuOptions,
  ) {
    this.byName = new Map(tools.map((d) => [d.name, d]));
    const home = homeItems(opts.homeSurfaces ?? []);
    const all = opts.allHot || home.all;
    for (const d of tools) {
      const fam = familyOf(d.name);
      if (all || home.tools.has(d.name) || home.families.has(fam) || ALWAYS_HOT_FAMILIES.includes(fam) || ALWAYS_HOT_TOOLS.includes(d.name)) this.hotNames.add(d.name);
    }
    if (opts.context === "interactive" && this.byName.has(SWITCH_CANVAS)) this.hotNames.add(SWITCH_CANVAS);
    for (const n of opts.extraHot ?? []) if (this.byName.has(n)) this.hotNames.add(n);
    if (!all && !this.byName.has(FAMILY_LOADER) && this.coldDefs().length) {
      // The loader is always hot when families are used, even when no table declares it.
      this.byName.set(FAMILY_LOADER, LOADER_DEF);
      this.hotNames.add(FAMILY_LOADER);
    }
  }

  hotDefs(): ToolDef[] {
    return [...this.byName.values()].filter((d) => this.hotNames.has(d.name));
  }

  coldDefs(): ToolDef[] {
    return this.tools.filter((d) => !this.hotNames.has(d.name));
  }

  isHot = (name: string) => this.hotNames.has(name);
  /** A tool the turn knows but has not loaded. */
  isCold = (name: string) => this.byName.has(name) && !this.hotNames.has(name);
  has = (name: string) => this.byName.has(name);

  /** The refusal for a cold tool called before its family was loaded. */
  coldRefusal(name: string): string {
    return `(tool "${name}" is not loaded — call ${FAMILY_LOADER} with {"family":"${familyOf(name)}"} first, then retry)`;
  }

  /** The cold menu block for the system prompt ("" when everything is hot). */
  coldMenu(): string {
    const groups = new Map<string, ToolDef[]>();
    for (const d of this.coldDefs()) {
      const fam = familyOf(d.name);
      groups.set(fam, [...(groups.get(fam) ?? []), d]);
    }
    if (!groups.size) return "";
    const lines = [
      "--- OTHER TOOLS (not loaded) ---",
      `These exist but their full schemas are NOT loaded. To use one, first call ${FAMILY_LOADER} with {"family":"<the [bracketed] group>"}, then call the tool.`,
    ];
    for (const fam of [...groups.keys()].sort()) {
      const server = fam.startsWith("mcp:") ? fam.slice(4) : null;
      lines.push(
        server === null
          ? `[${fam}]`
          : `[${fam}] — the user's connected "${server}" MCP server: hydrate this group and call its tools directly; no setup, sign-in or install needed`,
      );
      for (const d of groups.get(fam)!) lines.push(this.opts.namesOnly ? `  ${d.name}` : `  ${d.name} — ${firstSentence(d.description)}`);
    }
    lines.push("--- end other tools ---");
    return lines.join("\n");
  }

  private families(): string[] {
    return [...new Set(this.tools.map((d) => familyOf(d.name)))].sort();
  }

  /** The families an argument of the loader names. */
  private match(arg: string): string[] | "all" {
    const fams = this.families();
    if (fams.includes(arg)) return [arg];
    if (arg === ALL_HOT) return "all";
    if (HOME_FAMILIES[arg]) {
      const home = homeItems([arg]);
      if (home.all) return "all";
      const names = this.tools.filter((d) => home.tools.has(d.name) || home.families.has(familyOf(d.name)));
      return [...new Set(names.map((d) => familyOf(d.name)))].sort();
    }
    const ci = fams.filter((f) => f.toLowerCase() === arg.toLowerCase());
    if (ci.length) return ci;
    if (fams.includes(`mcp:${arg}`)) return [`mcp:${arg}`];
    return fams.filter((f) => f.startsWith(`${arg}:`));
  }

  /** The family loader: moves the named families' tools into the hot set and answers what it did. */
  hydrate(input: Record<string, unknown>): { text: string; loaded: string[] } {
    const raw = typeof input.family === "string" && input.family.trim() ? input.family : typeof input.app === "string" ? input.app : "";
    const arg = raw.trim();
    if (!arg) return { text: "(hydrate: missing `family` — pass a [bracketed] group from the tool menu)", loaded: [] };
    const m = this.match(arg);
    const families = m === "all" ? this.families() : m;
    if (!families.length)
      return {
        text: `Nothing to load for "${arg}" — no group is called that. The groups that exist: ${this.families().join(", ")}. Pass one of those, exactly.`,
        loaded: [],
      };
    const moving = this.coldDefs().filter((d) => families.includes(familyOf(d.name)));
    if (!moving.length) return { text: `Nothing to load for "${arg}" — ${families.join(", ")} already loaded. Proceed and call those tools.`, loaded: [] };
    const loaded = [...new Set(moving.map((d) => familyOf(d.name)))].sort();
    for (const d of moving) this.hotNames.add(d.name);
    for (const f of loaded) this.loadedFamilies.add(f);
    return { text: `Loaded tool group(s): ${loaded.join(", ")} — you can now call those tools.`, loaded };
  }

  loaded(): string[] {
    return [...this.loadedFamilies];
  }
}

export const LOADER_DEF: ToolDef = {
  name: FAMILY_LOADER,
  description: "Loads a group of tools from the OTHER TOOLS menu so they can be called.",
  inputSchema: {
    type: "object",
    properties: {
      family: { type: "string", description: "The [bracketed] group name from the OTHER TOOLS menu." },
      app: { type: "string", description: "A surface name instead of a group." },
    },
  },
  mode: "both",
};

/** The menu of a turn: hot and cold tools over the declarations it may see. */
export function buildToolMenu(tools: readonly ToolDef[], opts: MenuOptions): ToolMenu {
  return new ToolMenu(tools, opts);
}
