// Named agents: the agent store, schedules, bot files, the runner with its
// approvals, permissions, the agent tools and the prompt bar's agent actions.

import type { ComponentType } from "react";
import { registerToolTable } from "../agent/tools/registry";
import { AgentChips } from "./pins";
import { MailAgents } from "./MailAgents";
import { registerMailRailAgents } from "../mail";
import { registerSettingsSectionView } from "../settings";
import { SchedulesSettings } from "./SchedulesSettings";
import { registerAction } from "../router";
import { agentActions, type AgentActionHooks } from "./actions";
import { registerSchedulesResource } from "./scheduleResource";
import { installScheduleTick } from "./scheduler";
import { seedAgents } from "./seed";
import { forSurface, useAgentStore } from "./store";
import { setAgentDirectory } from "../agent/activity";
import { agentToolTable, setAgentToolHooks } from "./tools";
import { runContinuationStage, runNamedAgent } from "./runner";
import { setContinuationRunner } from "../prompt";
import { registerTestHooks } from "../services/testBridge";
import { setAgentsPresence } from "./approvals";
import { schedulePass } from "./scheduler";
import { listenForAgentFocus } from "./focus";
import { wireScheduleManifests } from "./schedules";

export * from "./store";
export * from "./schedules";
export * from "./timing";
export * from "./grants";
export * from "./permissions";
export * from "./bots";
export { type AgentActionHooks } from "./actions";
export { runNamedAgent } from "./runner";

export { focusAgentOnCanvas, focusNewAgentForm } from "./focus";

export interface AgentsHost extends AgentActionHooks {
  isMainWindow: boolean;
  /** Where the canvas header shows the pinned agents' launch chips. */
  registerAgentChips?(c: ComponentType): void;
  /** Where the rail lists a canvas's agents. */
  setCanvasAgentsSource(f: (canvasType: string) => Array<{ id: string; name: string; run: () => void }>): void;
}

/** Tools, actions, the Schedules resource and the rail's agents list; the tick in the main window only. */
export function registerAgents(host: AgentsHost): void {
  registerToolTable("agent", agentToolTable);
  setAgentToolHooks({ openAgents: () => host.openAgents() });
  // notification cards of a named agent carry its identity
  setAgentDirectory(() => useAgentStore.getState().agents.map((a) => a.name));
  for (const a of agentActions(host)) registerAction(a);
  registerSchedulesResource();
  registerSettingsSectionView("schedules", SchedulesSettings);
  setContinuationRunner((o) => runContinuationStage(o));
  host.setCanvasAgentsSource((canvasType) =>
    forSurface(canvasType).map((a) => ({ id: a.id, name: a.name, run: () => void runNamedAgent({ agent: a }) })),
  );
  host.registerAgentChips?.(AgentChips);
  registerMailRailAgents(MailAgents);
  listenForAgentFocus();
  wireScheduleManifests();
  registerTestHooks({
    agentsPresence: (present: boolean | null) => setAgentsPresence(present),
    agentsSchedulePass: () => schedulePass(),
  });
  if (host.isMainWindow) {
    seedAgents();
    installScheduleTick(true);
  }
}

export const agentsCanvas = { type: "agent", label: "Agents", load: () => import("./AgentsCanvas") };
export { AgentInstallReview } from "./InstallReview";

