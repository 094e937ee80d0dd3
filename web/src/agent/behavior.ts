// The behaviour switches of agents, kept across sessions.

import { createPersistedStore } from "../core/storage/persisted";

export interface BehaviorSettings {
  /** Research prompts run section by section through the research-run driver. */
  researchRunLoop: boolean;
  analytical: boolean;
  visual: boolean;
  visualScope: string;
  autoInsertAiResponse: boolean;
}

export const BEHAVIOR_DEFAULTS: BehaviorSettings = {
  researchRunLoop: true,
  analytical: true,
  visual: false,
  visualScope: "page",
  autoInsertAiResponse: false,
};

export const useBehaviorSettings = createPersistedStore<BehaviorSettings>({
  name: "halm-behavior-settings",
  version: 1,
  defaults: BEHAVIOR_DEFAULTS,
});
