// The behaviour switches of agents, kept across sessions.

import { createPersistedStore } from "../core/storage/persisted";

export interface BehaviorSettings {
  /** Research prompts run section by section through the research-run driver. */
  researchRunLoop: boolean;
  analytical: boolean;
  visual: boolean;
  /** Which lanes the visual check covers: foreground, background or both. */
  visualScope: "both" | "fg" | "bg";
  autoInsertAiResponse: boolean;
}

export const BEHAVIOR_DEFAULTS: BehaviorSettings = {
  researchRunLoop: true,
  analytical: true,
  visual: false,
  visualScope: "both",
  autoInsertAiResponse: false,
};

export const useBehaviorSettings = createPersistedStore<BehaviorSettings>({
  name: "halm-behavior-settings",
  version: 1,
  defaults: BEHAVIOR_DEFAULTS,
});
