// Named agents: the agent store, schedules, bot files, the runner with its
// approvals, permissions, the agent tools and the prompt bar's agent actions.

import { registerToolTable } from "../agent/tools/registry";
import { registerAction } from "../router";
import { agentActions, type AgentActionHooks } from "./actions";
import { registerSchedulesResource } from "./scheduleResource";
import { installScheduleTick } from "./scheduler";
import { seedAgents } from "./seed";
import { forSurface } from "./store";
import { agentToolTable } from "./tools";
import { runContinuationStage, runNamedAgent } from "./runner";
import { setContinuationRunner } from "../prompt";

export * from "./store";
export * from "./schedules";
export * from "./timing";
export * from "./grants";
export * from "./permissions";
export * from "./bots";
export { agentActions, consentSummary, type AgentActionHooks } from "./actions";
export { agentToolTable, AGENT_TOOL_NAMES, CONSENT_TOOLS, scheduleTrigger } from "./tools";
export { runNamedAgent, invokeAgent, resolveGate, expireGates, userIdentityLine, newRunId, logPrefix, rootCallContext, chainRefusal, roundPriceUsd } from "./runner";
export { fireSchedule, schedulePass, startupPasses, installScheduleTick, setOutcomeNotifier } from "./scheduler";
export { scheduleRows, saveScheduleEdit, registerSchedulesResource, SCHEDULES_DESCRIPTION } from "./scheduleResource";
export { seedAgents, SEED_MARKER } from "./seed";
export { createAgentFromForm, type FormCreation } from "./create";

export interface AgentsHost extends AgentActionHooks {
  isMainWindow: boolean;
  /** Where the rail lists a canvas's agents. */
  setCanvasAgentsSource(f: (canvasType: string) => Array<{ id: string; name: string; run: () => void }>): void;
}

/** Tools, actions, the Schedules resource and the rail's agents list; the tick in the main window only. */
export function registerAgents(host: AgentsHost): void {
  registerToolTable("agent", agentToolTable);
  for (const a of agentActions(host)) registerAction(a);
  registerSchedulesResource();
  setContinuationRunner((o) => runContinuationStage(o));
  host.setCanvasAgentsSource((canvasType) =>
    forSurface(canvasType).map((a) => ({ id: a.id, name: a.name, run: () => void runNamedAgent({ agent: a }) })),
  );
  if (host.isMainWindow) {
    seedAgents();
    installScheduleTick(true);
  }
}

export const agentsCanvas = { type: "agent", label: "Agents", load: () => import("./AgentsCanvas") };
export { SchedulesSettings } from "./SchedulesSettings";
