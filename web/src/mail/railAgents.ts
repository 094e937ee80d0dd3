// The rail's mail agents are drawn by the agents feature, which stands above
// mail (it reads the user's own addresses from here); it hands its view in at
// start-up instead of mail importing it.

import type { ComponentType } from "react";
import type { CachedMessage } from "./cache";

type RailAgents = ComponentType<{ message: CachedMessage | null }>;

let railAgents: RailAgents | null = null;

export function registerMailRailAgents(c: RailAgents): void {
  railAgents = c;
}

export const mailRailAgents = (): RailAgents | null => railAgents;
