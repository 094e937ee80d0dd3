// Creating an agent from a name and instructions typed into a form (the
// agents canvas, and the small form of a canvas's rail that tags it for
// that canvas): its toolbox suggested from the instructions, a schedule when
// they name a cadence.

import { registeredToolNames } from "../agent/tools/registry";
import { ownMailAddresses } from "../mail";
import { grantsNote } from "./grants";
import { suggestToolbox } from "./permissions";
import { rebindStanding, upsertForAgent } from "./schedules";
import { byName, createAgent, type Agent } from "./store";
import { inferTrigger } from "./timing";

export type FormCreation = { agent: Agent; note: string } | { error: string };

/** A new chat agent, or why not (a name or instructions missing, the name taken). */
export function createAgentFromForm(name: string, instructions: string, appTags: readonly string[] = []): FormCreation {
  const n = name.trim();
  const text = instructions.trim();
  if (!n || !text) return { error: "An agent needs a name and instructions." };
  if (byName(n)) return { error: `An agent named "${n}" already exists.` };
  const s = suggestToolbox(text, [...registeredToolNames()], appTags);
  const agent = createAgent({ name: n, instructions: text, mode: "chat", appTags: s.appTags, toolGrants: s.toolGrants });
  const trigger = inferTrigger(text);
  if (trigger) {
    upsertForAgent(agent.id, trigger, { grants: agent.grants });
    void rebindStanding(agent);
  }
  return { agent, note: `Created agent "${agent.name}"${grantsNote(agent.instructions, agent.grants ?? [], ownMailAddresses())}` };
}
