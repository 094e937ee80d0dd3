// The router's own pieces the rest of the page reaches: the agent's routing
// correction tool, corrections kept across sessions, and the Activity Log
// action.

import { countAudit, readAudit } from "../core/activity";
import type { ToolEntry } from "../agent/tools/types";
import type { Kernel } from "./kernel";
import { routerKernel } from "./lane";
import { loadCorrections, storeCorrection } from "./settings";
import { promptHash } from "./text";
import type { ActionSpec, Correction } from "./types";

export const CORRECTION_TOOL = "agent_tools_quorin_record_correction_both";

/** Records a correction with the kernel and keeps it for the next session. */
export function recordRouteCorrection(k: Kernel, c: { prompt: string; surface: string; actionId: string; source?: string }): Correction {
  const corr = k.recordCorrection({ promptHash: promptHash(c.prompt), surface: c.surface, correctActionId: c.actionId, source: c.source ?? "click" });
  storeCorrection(corr);
  return corr;
}

/** Applies the corrections kept from earlier sessions (not written again, not republished). */
export function restoreCorrections(k: Kernel): number {
  const list = loadCorrections();
  for (const c of list) k.recordCorrection(c, { persist: false, publish: false });
  return list.length;
}

/** The correction text the agent sees. */
export function correctionText(prompt: string, surface: string, id: string, registered: boolean): string {
  const shown = Array.from(prompt.trim()).slice(0, 60).join("");
  const head = `Recorded correction: "${shown}" on ${surface} → ${id}`;
  return registered
    ? `${head}. That exact prompt will now route to ${id} directly.`
    : `${head}, but WARNING: no action with id "${id}" is registered, so it will not resolve until that action exists.`;
}

export function quorinToolTable(): ToolEntry[] {
  return [
    {
      def: {
        name: CORRECTION_TOOL,
        description:
          "Record which action a prompt should have triggered, after the user confirmed it. That exact prompt on that surface then routes straight to the action.",
        inputSchema: {
          type: "object",
          properties: {
            prompt: { type: "string", description: "The prompt exactly as the user typed it." },
            surface: { type: "string", description: "The surface the prompt was typed on (home, doc, sheet …)." },
            actionId: { type: "string", description: "The id of the action it should have run." },
          },
          required: ["prompt", "surface", "actionId"],
        },
      },
      dispatch: (input) => {
        const prompt = typeof input.prompt === "string" ? input.prompt : "";
        const surface = typeof input.surface === "string" ? input.surface : "";
        const actionId = typeof input.actionId === "string" ? input.actionId : "";
        if (!prompt.trim() || !surface.trim() || !actionId.trim()) return { message: "(agent_tools_quorin_record_correction_both: prompt, surface and actionId are required. Nothing was recorded.)" };
        const k = routerKernel();
        if (!k) return { message: "(the prompt router is still starting — nothing was recorded; try again in a moment)" };
        recordRouteCorrection(k, { prompt, surface, actionId });
        return correctionText(prompt, surface, actionId, k.getAction(actionId) !== undefined);
      },
    },
  ];
}

/** Opens the Activity Log; the shell provides it. */
let openActivityLog: (() => void) | null = null;
export function setActivityLogOpener(fn: (() => void) | null): void {
  openActivityLog = fn;
}

/** "Show recent activity": the newest audit entries, and the Activity Log opened. */
export const AUDIT_LIST: ActionSpec = {
  id: "audit.list",
  surface: "*",
  label: "Show recent activity",
  description: "Shows the recent function calls, navigation and errors recorded in the activity log.",
  examples: ["show recent activity", "audit log", "activity log", "history", "what just happened"],
  flow: "out",
  effects: [{ kind: "read", scope: "activity", reversibility: "free" }],
  patterns: [/^(?:show (?:me )?)?(?:the )?(?:recent activity|audit log|activity log|history)$/i, /^what just happened\??$/i],
  inputSchema: {
    properties: {
      limit: { type: "number", description: "How many entries (100 when left out)." },
      functionIdPrefix: { type: "string", description: "Only entries whose function id starts with this." },
    },
  },
  handler: async (args) => {
    const limit = typeof args.limit === "number" && args.limit > 0 ? Math.floor(args.limit) : 100;
    const prefix = typeof args.functionIdPrefix === "string" && args.functionIdPrefix !== "" ? args.functionIdPrefix : undefined;
    const entries = await readAudit({ limit, functionIdPrefix: prefix });
    const total = await countAudit();
    openActivityLog?.();
    return { kind: "acted", note: `${entries.length} recent function calls`, receipt: { entries, total } };
  },
};
