// What makes an action registrable, and how a connected MCP source's tools
// become actions.

import type { ActionSpec, Effect } from "./types";

/** The rule failures of an action; empty when it may be registered. */
export function actionSpecErrors(def: Partial<ActionSpec>): string[] {
  const errors: string[] = [];
  const id = String(def.id ?? "");
  if (!/^[a-z0-9_.]+$/.test(id)) errors.push(`id: must match [a-z0-9_.]+, got "${id}"`);
  else if (!id.includes(".")) errors.push(`id: must be namespaced ('source.name'), got "${id}"`);
  const words = String(def.description ?? "").trim().split(/\s+/).filter(Boolean).length;
  if (words < 5) errors.push(`description: need at least 5 words, got ${words}`);
  const examples = Array.isArray(def.examples) ? def.examples.length : 0;
  if (examples < 3) errors.push(`examples: need at least 3, got ${examples}`);
  if (!["in", "out", "both", "fetch"].includes(String(def.flow))) errors.push("flow: required ('in' | 'out' | 'both' | 'fetch')");
  return errors;
}

export class ActionSpecError extends Error {
  constructor(
    readonly actionId: string,
    readonly failures: string[],
  ) {
    super(`quorin.register: invalid ActionSpec for "${actionId}":\n${failures.map((f) => `  - ${f}`).join("\n")}`);
  }
}

const has = (re: RegExp, text: string) => re.test(text);

/** Effects of an outside tool read from its name and description. */
export function inferEffects(name: string, description = ""): Effect[] {
  const text = `${name.replace(/[_.-]+/g, " ")} ${description}`.toLowerCase();
  const w = (list: string) => new RegExp(`\\b(?:${list})\\w*`, "i");
  if (has(w("delete|remove|drop|purge|destroy"), text)) return [{ kind: "delete", reversibility: "destructive" }];
  if (has(w("send|email|notify|publish|post"), text))
    return [
      { kind: "write", reversibility: "undo_within_s" },
      { kind: "side_effect", reversibility: "destructive" },
    ];
  if (has(w("create|update|set|patch|put"), text)) return [{ kind: "write", reversibility: "undo_within_s" }];
  if (has(w("list|get|read|search|find|fetch|query|view|show"), text)) return [{ kind: "read", reversibility: "free" }];
  return [];
}

export interface DiscoveredTool {
  sourceId: string;
  toolId: string;
  description?: string;
  examples?: string[];
  inputSchema?: ActionSpec["inputSchema"];
  /** The source's own reading of the tool; absent: "in" and the effects read from the name. */
  flow?: ActionSpec["flow"];
  effects?: Effect[];
}

/** A source or tool name as a part of an action id. */
export const idPart = (s: string) => s.toLowerCase().replace(/[^a-z0-9_.]+/g, "_");

/** The action a connected source's tool becomes (run through the source, no handler). */
export function actionFromTool(t: DiscoveredTool): ActionSpec {
  const fallback = t.toolId.replace(/_/g, " ");
  const description = t.description?.trim() || `Runs the ${fallback} tool of ${t.sourceId}.`;
  const examples = t.examples?.length ? t.examples : [fallback];
  return {
    id: `${idPart(t.sourceId)}.${idPart(t.toolId)}`,
    surface: "*",
    label: fallback,
    description: description.split(/\s+/).length >= 5 ? description : `${description} (tool of ${t.sourceId})`,
    examples: examples.length >= 3 ? examples : [...examples, `${fallback} in ${t.sourceId}`, `use ${t.sourceId} ${fallback}`].slice(0, Math.max(3, examples.length)),
    flow: t.flow ?? "in",
    effects: t.effects ?? inferEffects(t.toolId, t.description),
    inputSchema: t.inputSchema,
  };
}
