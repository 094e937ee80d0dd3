// Material an action asks to have bound before its handler runs: context
// files, the page's text and title, the text around the cursor, a mentioned
// page, and the recent actions.

import type { ResourceSpec } from "./types";

export const PAGE_TEXT_CAP = 12000;
export const PROXIMATE_CAP = 2000;
export const CONTEXT_FILES = ["style.md", "author.md", "notes.md"] as const;

export interface ResourceContext {
  surface: string;
  prompt: string;
  recent?: string[];
}

/** Reads one source ("style.md", "page:current", "@mention:<title>" …); null when there is nothing. */
export type ResourceReader = (source: string, ctx: ResourceContext) => string | null | Promise<string | null>;

let reader: ResourceReader | null = null;

/** The page provides the sources (documents, the editor's cursor, context files). */
export function setResourceReader(fn: ResourceReader | null): void {
  reader = fn;
}

async function read(source: string, ctx: ResourceContext): Promise<string | null> {
  if (source === "recent" || source === "recent-actions") return ctx.recent?.length ? ctx.recent.join("\n") : null;
  if (source === "*") {
    const parts: string[] = [];
    for (const name of CONTEXT_FILES) {
      const text = await read(name, ctx);
      if (text) parts.push(`## ${name}\n${text}`);
    }
    return parts.length > 0 ? parts.join("\n\n") : null;
  }
  if (!reader) return null;
  try {
    const v = await reader(source, ctx);
    if (v === null) return null;
    if (source === "page:current") return Array.from(v).slice(0, PAGE_TEXT_CAP).join("");
    if (source === "proximate") return Array.from(v).slice(0, PROXIMATE_CAP).join("");
    return v;
  } catch (e) {
    console.warn(`quorin: resource ${source} not read: ${e instanceof Error ? e.message : String(e)}`);
    return null;
  }
}

/** Binds each resource into its argument unless the argument is already given. */
export async function bindResources(specs: readonly ResourceSpec[] | undefined, args: Record<string, unknown>, ctx: ResourceContext): Promise<void> {
  for (const r of specs ?? []) {
    const given = args[r.binding];
    if (given !== undefined && given !== null && given !== "") continue;
    let v = await read(r.source, ctx);
    if (v === null || v === "") v = r.fallback ?? null;
    if (v === null) continue;
    args[r.binding] = r.maxLen && r.maxLen > 0 ? Array.from(v).slice(0, r.maxLen).join("") : v;
  }
}
