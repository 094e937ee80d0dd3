// The rail's mail agents: the named agents tagged for mail (or for every
// canvas). A click runs one over the open message; holding the button opens
// the agent in the agents canvas instead. A small form makes a new one
// tagged for mail.

import { useRef, useState } from "react";
import { toast } from "../core/toast";
import { promptText, type CachedMessage } from "../mail";
import { openAgentChat } from "../store/workspaceStore";
import { createAgentFromForm } from "./create";
import { runNamedAgent } from "./runner";
import { forSurface, useAgentStore, type Agent } from "./store";

export const HOLD_MS = 450;
const SURFACE = "email";

/** What a run from the rail is asked: the open message, or (with none) only the agent's instructions. */
export function agentContext(m: CachedMessage | null): string {
  if (!m) return "";
  return `Current email — Subject: ${m.subject}\n\n${promptText(m) ?? ""}`;
}

async function runOver(agent: Agent, m: CachedMessage | null): Promise<void> {
  const prompt = agentContext(m);
  const o = await runNamedAgent({ agent, prompt, historyPrompt: m ? `Current email — Subject: ${m.subject}` : undefined });
  toast(`${agent.name}: ${o.run.status}${o.run.result ? ` — ${o.run.result.slice(0, 200)}` : ""}`);
}

function AgentButton({ agent, message }: { agent: Agent; message: CachedMessage | null }) {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const held = useRef(false);
  const cancel = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  const running = agent.history[0]?.status === "running";
  return (
    <button
      type="button"
      data-agent={agent.name}
      title={`Run ${agent.name} on this email — hold to open it in Agents`}
      onPointerDown={() => {
        held.current = false;
        cancel();
        timer.current = setTimeout(() => {
          timer.current = null;
          held.current = true;
          openAgentChat(agent.id);
        }, HOLD_MS);
      }}
      onPointerUp={cancel}
      onPointerLeave={cancel}
      onPointerCancel={cancel}
      onClick={() => {
        if (held.current) {
          held.current = false;
          return;
        }
        void runOver(agent, message);
      }}
    >
      {agent.name}
      {running ? <span className="count">running…</span> : null}
    </button>
  );
}

export function MailAgents({ message }: { message: CachedMessage | null }) {
  useAgentStore((s) => s.agents);
  const agents = forSurface(SURFACE);
  const [name, setName] = useState("");
  const [instructions, setInstructions] = useState("");
  const [open, setOpen] = useState(false);
  const create = () => {
    const r = createAgentFromForm(name, instructions, [SURFACE]);
    if ("error" in r) return toast(r.error);
    setName("");
    setInstructions("");
    setOpen(false);
    toast(r.note);
  };
  return (
    <div className="mail-agents">
      <h4>Mail agents</h4>
      {agents.length ? (
        <ul>
          {agents.map((a) => (
            <li key={a.id}>
              <AgentButton agent={a} message={message} />
            </li>
          ))}
        </ul>
      ) : (
        <p className="muted">No mail agents yet.</p>
      )}
      {open ? (
        <form
          className="mail-agent-new"
          onSubmit={(e) => {
            e.preventDefault();
            create();
          }}
        >
          <input aria-label="Agent name" placeholder="name, e.g. triage" value={name} onChange={(e) => setName(e.target.value)} />
          <textarea aria-label="Agent instructions" placeholder="What should it do with an email?" value={instructions} onChange={(e) => setInstructions(e.target.value)} />
          <div className="row">
            <button type="submit" className="primary" disabled={!name.trim() || !instructions.trim()}>
              Create
            </button>
            <button type="button" onClick={() => setOpen(false)}>
              Cancel
            </button>
          </div>
        </form>
      ) : (
        <button type="button" className="mail-agent-add" onClick={() => setOpen(true)}>
          + New mail agent
        </button>
      )}
    </div>
  );
}
