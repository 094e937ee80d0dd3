// Agents pinned to the canvas header as launch chips (at most six): a chat
// agent opens its chat, any other runs at once.

import { create } from "zustand";
import { localGetJson, localSet } from "../core/storage/local";
import { toast } from "../core/toast";
import { openBotChat } from "./openBotChat";
import { runNamedAgent } from "./runner";
import { agentById, useAgentStore } from "./store";
import { titleCase } from "./timing";

export const PINNED_AGENTS_KEY = "halm:pinned-agents";
export const MAX_PINNED_AGENTS = 6;

const read = (): string[] => {
  const v = localGetJson<unknown>(PINNED_AGENTS_KEY, []);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string").slice(0, MAX_PINNED_AGENTS) : [];
};

export const usePinnedAgents = create<{ ids: string[] }>()(() => ({ ids: read() }));

function write(ids: string[]): void {
  usePinnedAgents.setState({ ids });
  localSet(PINNED_AGENTS_KEY, JSON.stringify(ids));
}

export const isPinned = (id: string) => usePinnedAgents.getState().ids.includes(id);

/** Pins an agent; false when six are pinned already. */
export function pinAgent(id: string): boolean {
  const ids = usePinnedAgents.getState().ids;
  if (ids.includes(id)) return true;
  if (ids.length >= MAX_PINNED_AGENTS) return false;
  write([...ids, id]);
  return true;
}

export const unpinAgent = (id: string) => write(usePinnedAgents.getState().ids.filter((x) => x !== id));

export function launchAgent(id: string): void {
  const a = agentById(id);
  if (!a || a.mode === "chat") {
    openBotChat(id);
    return;
  }
  toast(`Running ${titleCase(a.name)}…`);
  void runNamedAgent({ agent: a }).then((o) => toast(`${titleCase(a.name)}: ${o.run.status}${o.run.result ? ` — ${o.run.result.slice(0, 200)}` : ""}`, 5000));
}

export function AgentChips() {
  const ids = usePinnedAgents((s) => s.ids);
  const agents = useAgentStore((s) => s.agents);
  const pinned = ids.map((id) => agents.find((a) => a.id === id)).filter((a) => !!a);
  if (!pinned.length) return null;
  return (
    <span className="agent-chips" aria-label="Pinned agents">
      {pinned.map((a) => (
        <button key={a.id} type="button" className="agent-chip" title={a.mode === "chat" ? `Chat with ${a.name}` : `Run ${a.name} now`} onClick={() => launchAgent(a.id)}>
          {titleCase(a.name)}
        </button>
      ))}
    </span>
  );
}
