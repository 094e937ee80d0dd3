// The automatic model of each role, pinned on every refresh of the models
// list for a role the user left unpinned.

import type { DiscoveredModel } from "./active";
import { ROLE_CAPABILITY, type ModelRole } from "./settings";

const SOURCE_RANK: Record<ModelRole, Record<string, number>> = {
  routing: { hub: 0, local: 1, cloud: 2 },
  voice: { hub: 0, local: 1, cloud: 2 },
  embedding: { local: 0, hub: 1, cloud: 2 },
  intelligent: {},
  image: {},
};

const inPrice = (m: DiscoveredModel) => m.pricing?.input ?? Infinity;
const ctx = (m: DiscoveredModel) => m.contextWindow ?? 0;

export function autoPick(role: ModelRole, models: DiscoveredModel[]): DiscoveredModel | null {
  const fit = models.filter((m) => m.capabilities.includes(ROLE_CAPABILITY[role]));
  if (fit.length === 0) return null;
  const rank = (m: DiscoveredModel) => SOURCE_RANK[role][m.source] ?? 3;
  const order: Record<ModelRole, (a: DiscoveredModel, b: DiscoveredModel) => number> = {
    routing: (a, b) => rank(a) - rank(b) || inPrice(a) - inPrice(b) || ctx(a) - ctx(b),
    intelligent: (a, b) => ctx(b) - ctx(a) || (b.pricing?.input ?? -1) - (a.pricing?.input ?? -1),
    image: (a, b) => (a.pricing?.perImage ?? Infinity) - (b.pricing?.perImage ?? Infinity),
    voice: (a, b) => rank(a) - rank(b),
    embedding: (a, b) => rank(a) - rank(b),
  };
  // A stable sort keeps discovery order among equals.
  return [...fit].sort(order[role])[0];
}

export function refreshedText(at: number, now = Date.now()): string {
  const s = Math.floor((now - at) / 1000);
  if (s < 5) return "just now";
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  return new Date(at).toLocaleTimeString();
}

export function priceText(m: DiscoveredModel): string {
  if (m.pricing?.perImage !== undefined) return `$${m.pricing.perImage}/img`;
  if (m.pricing?.input !== undefined) return `$${m.pricing.input}`;
  return "—";
}

export const contextText = (m: DiscoveredModel) => (m.contextWindow ? `${Math.round(m.contextWindow / 1000)}K` : "—");
