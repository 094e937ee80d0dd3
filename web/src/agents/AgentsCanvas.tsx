// The agents canvas: the list of agents, the new-agent form, and the active
// agent's permission row, schedule, run history and "Run now".

import { useEffect, useImperativeHandle, useState } from "react";
import type { CanvasHandle, CanvasProps } from "../canvas/registry";
import { toast } from "../core/toast";
import { useWorkspaceStore } from "../store/workspaceStore";
import { createAgentFromForm } from "./create";
import { runNamedAgent } from "./runner";
import { byAgentId, removeForAgent, setEnabled, useScheduleStore } from "./schedules";
import { scheduleRow } from "./scheduleResource";
import { removeAgent, useAgentStore } from "./store";
import { titleCase } from "./timing";
import { agentRowText } from "./tools";
import "./agents.css";

export default function AgentsCanvas({ handleRef }: CanvasProps) {
  const agents = useAgentStore((s) => s.agents);
  useScheduleStore((s) => s.schedules);
  // An agent opened from another canvas (held in its rail) shows first.
  const openedId = useWorkspaceStore((s) => s.activeChatAgentId);
  const [activeId, setActiveId] = useState<string | null>(openedId);
  useEffect(() => {
    if (openedId) setActiveId(openedId);
  }, [openedId]);
  const [name, setName] = useState("");
  const [instructions, setInstructions] = useState("");
  const active = agents.find((a) => a.id === activeId) ?? agents[0] ?? null;
  const handle: CanvasHandle = {
    getText: () => (active ? `${active.name}\n${active.instructions}` : ""),
    getJson: () => null,
    getSelection: () => null,
    hasSelection: () => false,
    setContent: () => undefined,
  };
  useImperativeHandle(handleRef, () => handle);

  const create = () => {
    if (!name.trim() || !instructions.trim()) return;
    const r = createAgentFromForm(name, instructions);
    if ("error" in r) return toast(r.error);
    setName("");
    setInstructions("");
    setActiveId(r.agent.id);
    toast(r.note);
  };

  const schedule = active ? byAgentId(active.id) : undefined;
  return (
    <div className="agents-canvas" data-testid="agents-canvas">
      <aside className="agents-list">
        <h2>Agents</h2>
        {agents.length === 0 && <p className="agents-empty">No agents yet — create one below.</p>}
        <ul>
          {agents.map((a) => (
            <li key={a.id}>
              <button className={a.id === active?.id ? "active" : ""} onClick={() => setActiveId(a.id)} data-agent={a.name}>
                {titleCase(a.name)}
                {a.state ? <span className="agents-state"> · {a.state}</span> : null}
              </button>
            </li>
          ))}
        </ul>
        <form
          className="agents-new"
          onSubmit={(e) => {
            e.preventDefault();
            create();
          }}
        >
          <h3>New agent</h3>
          <input aria-label="Name" placeholder="name, e.g. mailer" value={name} onChange={(e) => setName(e.target.value)} />
          <textarea aria-label="Instructions" placeholder="What should it do? e.g. every morning at 7:30 email me a summary of my unread mail" value={instructions} onChange={(e) => setInstructions(e.target.value)} />
          <button type="submit" disabled={!name.trim() || !instructions.trim()}>
            Create agent
          </button>
        </form>
      </aside>
      <section className="agents-detail">
        {!active ? (
          <p className="agents-empty">Create an agent to give it standing instructions, a toolbox and a schedule.</p>
        ) : (
          <>
            <header>
              <h2>{titleCase(active.name)}</h2>
              <div className="agents-actions">
                <button
                  onClick={() =>
                    void runNamedAgent({ agent: active }).then((o) => toast(`${active.name}: ${o.run.status}${o.run.result ? ` — ${o.run.result.slice(0, 200)}` : ""}`))
                  }
                >
                  Run now
                </button>
                <button
                  onClick={() => {
                    removeAgent(active.id);
                    removeForAgent(active.id);
                    setActiveId(null);
                  }}
                >
                  Delete
                </button>
              </div>
            </header>
            <p className="agents-instructions">{active.instructions}</p>
            <h3>Permissions</h3>
            <pre className="agents-row">{agentRowText(active)}</pre>
            <h3>Schedule</h3>
            {schedule ? (
              <p>
                {scheduleRow(schedule).trigger} · next {scheduleRow(schedule).next}{" "}
                <button onClick={() => setEnabled(schedule.id, !schedule.enabled)}>{schedule.enabled ? "Pause" : "Resume"}</button>{" "}
                <button onClick={() => removeForAgent(active.id)}>Delete schedule</button>
              </p>
            ) : (
              <p className="agents-empty">No schedule — say a cadence in the instructions ("every morning at 8") or add one on the Schedules page.</p>
            )}
            <h3>History</h3>
            {active.history.length === 0 ? (
              <p className="agents-empty">No runs yet — press Run now.</p>
            ) : (
              <ol className="agents-history">
                {active.history.map((r) => (
                  <li key={r.id} data-status={r.status}>
                    <strong>{r.status}</strong> · {new Date(r.ts).toLocaleString()} · {r.result.slice(0, 300)}
                  </li>
                ))}
              </ol>
            )}
          </>
        )}
      </section>
    </div>
  );
}
