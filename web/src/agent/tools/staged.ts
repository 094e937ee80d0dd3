// Staged deletes: a delete that addresses a page, a slide, a sheet span or a
// workspace is aimed when the user (or the gate) is asked, and the frozen aim
// is checked again when the act finally runs, so an approval never lands on
// something other than what was shown.

import type { StagedTarget } from "./gate";
import type { DispatchRuntime } from "./types";

export interface StagedResolver {
  /** What the act aims at, for texts ("page", "slide", "sheet span", "workspace"). */
  site: string;
  /** How a reference in the input reads in the "could not pin down" text. */
  refOf(input: Record<string, unknown>): string;
  /** Aims the act now: the frozen target, or null when it cannot be resolved. */
  resolve(input: Record<string, unknown>, runtime: DispatchRuntime): Promise<StagedTarget | null>;
  /**
   * Checks the frozen target again: the input re-aimed at it, or why it
   * changed (a vanished workspace answers `gone` with its label).
   */
  recheck(
    staged: StagedTarget,
    input: Record<string, unknown>,
    runtime: DispatchRuntime,
  ): Promise<{ input: Record<string, unknown> } | { changed: string } | { gone: string }>;
}

const resolvers = new Map<string, StagedResolver>();

/** The resolver of a page-targeted delete tool (registered where the surface lives). */
export function registerStagedDelete(toolName: string, resolver: StagedResolver): () => void {
  resolvers.set(toolName, resolver);
  return () => {
    if (resolvers.get(toolName) === resolver) resolvers.delete(toolName);
  };
}

export const stagedResolverOf = (toolName: string) => resolvers.get(toolName);

/** The deletes whose target is frozen when they are asked about. */
export const PAGE_TARGETED_DELETES = new Set([
  "agent_tools_mutate_delete_document_both",
  "agent_tools_pack_delete_headless",
  "agent_tools_slides_delete_slide_both",
  "agent_tools_canvas_context_slides_delete_slide_both",
  "agent_tools_sheet_delete_rows_both",
  "agent_tools_sheet_delete_cols_both",
  "agent_tools_canvas_context_sheet_delete_rows_both",
  "agent_tools_canvas_context_sheet_delete_cols_both",
  "agent_tools_workspace_delete_headless",
]);

export const isPageTargetedDelete = (name: string) => PAGE_TARGETED_DELETES.has(name);

/** Aims a staged delete; a page-targeted delete that cannot be aimed is refused before anyone is asked. */
export async function stageTarget(
  name: string,
  input: Record<string, unknown>,
  runtime: DispatchRuntime,
): Promise<{ staged: StagedTarget | null } | { refused: string }> {
  const r = resolvers.get(name);
  if (!r) return { staged: null };
  let staged: StagedTarget | null = null;
  try {
    staged = await r.resolve(input, runtime);
  } catch {
    staged = null;
  }
  if (!staged)
    return {
      refused: `(I could not pin down which ${r.site} ${r.refOf(input)} means, and this is a delete with no undo — so I have not asked you to confirm something I could not aim. Nothing was changed. Name it exactly (or its id) and I will try again.)`,
    };
  return { staged };
}

/** Checks a staged target when its act runs: the re-aimed input, or the refusal. */
export async function recheckStaged(
  name: string,
  actClass: string,
  staged: StagedTarget | null,
  input: Record<string, unknown>,
  runtime: DispatchRuntime,
): Promise<{ input: Record<string, unknown> } | { refused: string }> {
  const r = resolvers.get(name);
  if (!isPageTargetedDelete(name)) return { input };
  if (!staged || !r) {
    const site = r?.site ?? (name.includes("slide") ? "slide" : name.includes("rows") || name.includes("cols") ? "sheet span" : name.includes("workspace") ? "workspace" : "page");
    return {
      refused: `(refused: this ${actClass} was approved without a recorded target, so I can no longer tell which ${site} it meant. Nothing was changed — ask again and I'll aim it explicitly.)`,
    };
  }
  try {
    const got = await r.recheck(staged, input, runtime);
    if ("input" in got) return got;
    if ("gone" in got) return { refused: `(refused: “${got.gone}” is no longer here — it was removed while I was waiting for your answer, so nothing was changed.)` };
    return { refused: `(refused: ${got.changed})` };
  } catch (e) {
    return { refused: `(refused: the target could not be checked again (${e instanceof Error ? e.message : String(e)}))` };
  }
}
