// What the page could not reach (the unreachable register, counted by the
// error badge) and the last outcome of each health check.

import { create } from "zustand";
import { errorText } from "../core/shell";

export interface UnreachableSource {
  id: string;
  label: string;
  error: string;
  /** The first failure of the current run of failures. */
  since: number;
  attempts: number;
}

const ERROR_CAP = 200;

export const useUnreachableStore = create<{ sources: Record<string, UnreachableSource> }>()(() => ({ sources: {} }));

function cut(text: string): string {
  const chars = Array.from(text);
  return chars.length > ERROR_CAP ? chars.slice(0, ERROR_CAP).join("") + "…" : text;
}

export function markSourceUnreachable(id: string, error: unknown, label?: string): void {
  const sources = useUnreachableStore.getState().sources;
  const prev = sources[id];
  const entry: UnreachableSource = {
    id,
    label: label ?? prev?.label ?? id,
    error: cut(errorText(error)),
    since: prev?.since ?? Date.now(),
    attempts: (prev?.attempts ?? 0) + 1,
  };
  useUnreachableStore.setState({ sources: { ...sources, [id]: entry } });
}

export function markSourceHealthy(id: string): void {
  const sources = useUnreachableStore.getState().sources;
  if (!(id in sources)) return;
  const next = { ...sources };
  delete next[id];
  useUnreachableStore.setState({ sources: next });
}

export function listUnreachableSources(): UnreachableSource[] {
  return Object.values(useUnreachableStore.getState().sources).sort((a, b) => a.since - b.since);
}

export function useUnreachableCount(): number {
  return useUnreachableStore((s) => Object.keys(s.sources).length);
}

export type HealthOutcome = "ok" | "failed" | "blocked" | "skipped";
export interface HealthRecord {
  source: string;
  outcome: HealthOutcome;
  at: number;
  detail?: string;
}

const health = new Map<string, HealthRecord>();

export function recordHealth(key: string, outcome: HealthOutcome, detail?: string): void {
  health.set(key, { source: key, outcome, at: Date.now(), ...(detail !== undefined ? { detail } : {}) });
}

export function lastHealth(key: string): HealthRecord | undefined {
  return health.get(key);
}
