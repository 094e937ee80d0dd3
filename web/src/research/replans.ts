// Re-plan proposals standing for a project until the user approves or
// discards them on its page: the brief card's own, and those an agent made.
// Nothing here applies an outline.

import { create } from "zustand";

import type { ReplanProposal } from "./outline";

export type StandingReplan = ReplanProposal & { reason: string };

export const useStandingReplans = create<Record<string, StandingReplan>>()(() => ({}));

export const standReplan = (folder: string, p: StandingReplan) => useStandingReplans.setState({ [folder]: p });

export function dropReplan(folder: string): void {
  const { [folder]: _gone, ...rest } = useStandingReplans.getState();
  useStandingReplans.setState(rest, true);
}
