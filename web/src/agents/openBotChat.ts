// Opening an agent's chat on the agents canvas; an agent opened this way is
// a chat agent from then on (it keeps its own conversation).

import { toast } from "../core/toast";
import { openAgentChat } from "../store/workspaceStore";
import { agentById, setMode } from "./store";

export const AGENT_GONE = "That agent no longer exists — it may have been deleted.";

export function openBotChat(agentId: string): boolean {
  const a = agentById(agentId);
  if (!a) {
    toast(AGENT_GONE);
    return false;
  }
  if (a.mode !== "chat") setMode(a.id, "chat");
  openAgentChat(a.id);
  return true;
}
