// The user's named agents: their records, kept in local storage (only the
// list), with the operations the canvas, the runner and the agent tools use.

import { createPersistedStore } from "../core/storage/persisted";
import type { ActGrant } from "../agent/tools/types";
import { purgeAgent } from "../agent/activity";
import { ownMailAddresses } from "../mail";
import { deriveActGrants } from "./grants";
import { testSeams } from "../core/testSeams";

export type RunStatus =
  | "running"
  | "completed"
  | "failed"
  | "skipped"
  | "suspended"
  | "cancelled"
  | "completed_with_gaps"
  | "spend_cap_reached"
  | "partial-irreversible"
  | "expired"
  | "interrupted";

export interface AgentRunRecord {
  id: string;
  ts: number;
  prompt: string;
  result: string;
  durationMs: number;
  status: RunStatus;
  error?: string;
}

export type CorpusMode = "none" | "linked" | "owned";
export interface AgentCorpus {
  mode: CorpusMode;
  source?: string;
  chunkCount?: number;
  lastIndexedAt?: number;
}

export interface AgentDelivery {
  channel: "notify" | "silent" | "email" | "doc";
  emailTo?: string[];
  docTarget?: { title: string; mode: "new" | "append" };
  noise?: string;
}

export interface Agent {
  id: string;
  name: string;
  instructions: string;
  createdAt: number;
  lastRunAt?: number;
  history: AgentRunRecord[];
  appTags?: string[];
  callable?: boolean;
  callableInterface?: string;
  concurrency?: "parallel" | "single-flight";
  mode?: "chat" | "autonomous";
  corpus?: AgentCorpus;
  welcomeMessage?: string;
  suggestedQuestions?: string[];
  exposeMcp?: boolean;
  origin?: "imported";
  toolGrants?: string[];
  grants?: ActGrant[];
  system?: boolean;
  state?: "paused" | "quarantined";
  stateReason?: string;
  budget?: { maxRunMs?: number; maxToolCalls?: number };
  delivery?: AgentDelivery;
}

export interface KnowledgeFile {
  name: string;
  text: string;
}

export type AgentDraft = Partial<Omit<Agent, "id" | "createdAt" | "history">> & { name: string; instructions: string };

/** Statuses kept in the history beyond the 25 ordinary runs. */
const KEPT_STATUSES = new Set<RunStatus>(["suspended", "expired", "spend_cap_reached", "partial-irreversible"]);
export const HISTORY_LIMIT = 25;

const rand36 = (n: number) =>
  Array.from({ length: n }, () => Math.floor(Math.random() * 36).toString(36)).join("");
export const newAgentId = (now = Date.now()) => `agent-${now.toString(36)}-${rand36(5)}`;
export const newScheduleId = (now = Date.now()) => `sched-${now.toString(36)}-${rand36(5)}`;

/** Newest first: 25 ordinary runs plus every run of a kept status. */
export function trimHistory(history: readonly AgentRunRecord[]): AgentRunRecord[] {
  let ordinary = 0;
  return history.filter((r) => KEPT_STATUSES.has(r.status) || ++ordinary <= HISTORY_LIMIT);
}

/** Names compared trimmed, lower-case, blanks as "-". */
export const nameKey = (name: string) => name.trim().toLowerCase().replace(/\s+/g, "-");

interface AgentState {
  agents: Agent[];
  knowledgeByAgent: Record<string, KnowledgeFile[]>;
}

/** An old corpus {folder} becomes a linked corpus; a corpus without a folder is dropped. */
export function migrateAgents(state: unknown, fromVersion: number): Partial<AgentState> {
  const s = (state && typeof state === "object" ? state : {}) as { agents?: unknown };
  if (!Array.isArray(s.agents)) return {};
  const agents = s.agents
    .filter((a): a is Record<string, unknown> => !!a && typeof a === "object")
    .map((a) => {
      if (fromVersion >= 2) return a as unknown as Agent;
      const out = { ...a } as Record<string, unknown>;
      const c = a.corpus as Record<string, unknown> | undefined;
      if (c && !("mode" in c)) {
        if (typeof c.folder === "string" && c.folder) {
          out.corpus = { mode: "linked", source: c.folder, chunkCount: c.chunkCount, lastIndexedAt: c.lastIndexedAt };
        } else delete out.corpus;
      }
      return out as unknown as Agent;
    });
  return { agents };
}

export const useAgentStore = createPersistedStore<AgentState>({
  name: "halm-agents-v1",
  version: 2,
  defaults: { agents: [], knowledgeByAgent: {} },
  partialize: (s) => ({ agents: s.agents }),
  migrate: migrateAgents,
});

const get = () => useAgentStore.getState();
function patch(id: string, f: (a: Agent) => Partial<Agent>): void {
  useAgentStore.setState((s) => ({ agents: s.agents.map((a) => (a.id === id ? { ...a, ...f(a) } : a)) }));
}

/** The grants an agent's instructions give it now (none for an imported agent). */
export const mintGrants = (a: Pick<Agent, "instructions" | "origin">): ActGrant[] =>
  a.origin === "imported" ? [] : deriveActGrants(a.instructions, ownMailAddresses());

export function createAgent(draft: AgentDraft, now = Date.now()): Agent {
  const instructions = draft.instructions.trim();
  const imported = draft.origin === "imported";
  const agent: Agent = {
    ...draft,
    id: newAgentId(now),
    name: draft.name.trim() || "unnamed-agent",
    instructions,
    createdAt: now,
    history: [],
    system: imported ? false : draft.system,
    grants: imported ? [] : deriveActGrants(instructions, ownMailAddresses()),
    toolGrants: imported ? (draft.toolGrants ?? []) : draft.toolGrants,
  };
  useAgentStore.setState((s) => ({ agents: [...s.agents, agent] }));
  return agent;
}

export function removeAgent(id: string): void {
  useAgentStore.setState((s) => {
    const knowledgeByAgent = { ...s.knowledgeByAgent };
    delete knowledgeByAgent[id];
    return { agents: s.agents.filter((a) => a.id !== id), knowledgeByAgent };
  });
  purgeAgent(id);
}

export const agentById = (id: string) => get().agents.find((a) => a.id === id);
export const rename = (id: string, name: string) => patch(id, () => ({ name: name.trim() || "unnamed-agent" }));
export const updateInstructions = (id: string, instructions: string) =>
  patch(id, (a) => ({ instructions: instructions.trim(), grants: mintGrants({ ...a, instructions: instructions.trim() }) }));
export const remintActGrants = (id: string) => patch(id, (a) => ({ grants: mintGrants(a) }));
export const setAppTags = (id: string, appTags: string[]) => patch(id, () => ({ appTags }));
export const setCallable = (id: string, c: { callable: boolean; callableInterface?: string; concurrency?: Agent["concurrency"] }) =>
  patch(id, (a) => ({ callable: c.callable, callableInterface: c.callableInterface ?? a.callableInterface, concurrency: c.concurrency ?? a.concurrency }));
export const setMode = (id: string, mode: Agent["mode"]) => patch(id, () => ({ mode }));
export const setCorpus = (id: string, corpus: AgentCorpus) => patch(id, () => ({ corpus }));
export const recordCorpusIndex = (id: string, chunkCount: number, now = Date.now()) =>
  patch(id, (a) => ({ corpus: { ...(a.corpus ?? { mode: "none" }), chunkCount, lastIndexedAt: now } }));
export const setWelcomeMessage = (id: string, welcomeMessage: string) => patch(id, () => ({ welcomeMessage }));
export const setSuggestedQuestions = (id: string, suggestedQuestions: string[]) => patch(id, () => ({ suggestedQuestions }));
export const setExposeMcp = (id: string, exposeMcp: boolean) => patch(id, () => ({ exposeMcp }));
export const setToolGrants = (id: string, toolGrants: string[] | undefined) => patch(id, () => ({ toolGrants }));
export const setAgentBudget = (id: string, budget: Agent["budget"]) => patch(id, () => ({ budget }));
export const setAgentDelivery = (id: string, delivery: AgentDelivery) => patch(id, () => ({ delivery }));
export function setAgentState(id: string, state: "runnable" | "paused" | "quarantined", reason?: string): void {
  patch(id, () => (state === "runnable" ? { state: undefined, stateReason: undefined } : { state, stateReason: reason }));
}
export function setAgentKnowledge(id: string, files: KnowledgeFile[]): void {
  useAgentStore.setState((s) => ({ knowledgeByAgent: { ...s.knowledgeByAgent, [id]: files } }));
}
export const knowledgeFor = (id: string): KnowledgeFile[] => get().knowledgeByAgent[id] ?? [];

/** Inserts or replaces a run by id and sets the agent's last run time. */
export function recordRun(id: string, run: AgentRunRecord): void {
  patch(id, (a) => {
    const rest = a.history.filter((r) => r.id !== run.id);
    const at = a.history.findIndex((r) => r.id === run.id);
    const history = at < 0 ? [run, ...rest] : [...a.history.slice(0, at), run, ...a.history.slice(at + 1)];
    return { history: trimHistory(history), lastRunAt: run.ts };
  });
}

/** Running entries left from a closed app become failed with the reason. */
export function failInterruptedRuns(reason: string, status: RunStatus = "failed", result?: string): number {
  let n = 0;
  useAgentStore.setState((s) => ({
    agents: s.agents.map((a) =>
      a.history.some((r) => r.status === "running")
        ? { ...a, history: a.history.map((r) => (r.status === "running" ? (n++, { ...r, status, error: reason, result: result ?? (r.result || reason) }) : r)) }
        : a,
    ),
  }));
  return n;
}

export const clearHistory = (id: string) => patch(id, () => ({ history: [] }));

export const byName = (name: string) => get().agents.find((a) => nameKey(a.name) === nameKey(name));

/** By name; also without a trailing "agent"/"-agent" when exactly one matches. */
export function byNameForRun(name: string): Agent | undefined {
  const exact = byName(name);
  if (exact) return exact;
  const strip = (n: string) => nameKey(n).replace(/-?agent$/, "");
  const want = strip(name);
  if (!want) return undefined;
  const hits = get().agents.filter((a) => strip(a.name) === want);
  return hits.length === 1 ? hits[0] : undefined;
}

/** Agents listed on a surface: untagged ones everywhere, tagged ones on their surfaces. */
export const forSurface = (surface: string) => get().agents.filter((a) => !a.appTags?.length || a.appTags.includes(surface));

const resetAgentStoreForTests = () => useAgentStore.setState({ agents: [], knowledgeByAgent: {} });

// What tests may reset or replace here; they take it from ./store.test-support.
declare global {
  interface HalmTestSeams {
    "agents/store": { resetAgentStoreForTests: typeof resetAgentStoreForTests };
  }
}
testSeams("agents/store", { resetAgentStoreForTests });
