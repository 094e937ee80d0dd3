// The agents canvas's schedules: every schedule with Pause/Resume and Delete,
// and the compact form for an agent that has none yet.

import { useState } from "react";
import { toast } from "../core/toast";
import { rebindStanding, removeForAgent, setEnabled, upsertForAgent, useScheduleStore } from "./schedules";
import { compactTrigger, NO_AGENT_LEFT, scheduleRow, type CompactScheduleForm, type RepeatUnit } from "./scheduleResource";
import { useAgentStore } from "./store";
import { titleCase, triggerText } from "./timing";

const START: CompactScheduleForm = { kind: "repeat", every: 60, unit: "minutes", hour: 9, minute: 0 };

export function SchedulesPanel({ preferAgentId }: { preferAgentId?: string }) {
  const schedules = useScheduleStore((s) => s.schedules);
  const agents = useAgentStore((s) => s.agents);
  const [open, setOpen] = useState(false);
  const [form, setForm] = useState<CompactScheduleForm>(START);
  const [agentId, setAgentId] = useState("");
  const [notify, setNotify] = useState(true);
  const free = agents.filter((a) => !schedules.some((s) => s.agentId === a.id));
  const chosen = free.find((a) => a.id === agentId) ?? free.find((a) => a.id === preferAgentId) ?? free[0];
  const trigger = compactTrigger(form);
  const set = (p: Partial<CompactScheduleForm>) => setForm((f) => ({ ...f, ...p }));
  const save = () => {
    if (!chosen || typeof trigger === "string") return;
    const s = upsertForAgent(chosen.id, trigger, { notify });
    void rebindStanding(chosen);
    toast(`✓ ${titleCase(chosen.name)} ${triggerText(s.trigger)}`, 3000);
    setOpen(false);
    setForm(START);
  };
  return (
    <section className="agents-schedules" aria-label="Schedules">
      <h3>Schedules</h3>
      {schedules.length === 0 ? (
        <p className="agents-empty">No schedules yet.</p>
      ) : (
        <table>
          <tbody>
            {schedules.map((s) => {
              const r = scheduleRow(s);
              return (
                <tr key={s.id}>
                  <td>{r.agent}</td>
                  <td>{r.trigger}</td>
                  <td>next {r.next}</td>
                  <td>
                    <button type="button" onClick={() => setEnabled(s.id, !s.enabled)}>
                      {s.enabled ? "Pause" : "Resume"}
                    </button>{" "}
                    <button type="button" onClick={() => removeForAgent(s.agentId)}>
                      Delete schedule
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {!open ? (
        <button type="button" onClick={() => setOpen(true)}>
          Add schedule
        </button>
      ) : free.length === 0 ? (
        <p className="agents-empty">{NO_AGENT_LEFT}</p>
      ) : (
        <form
          className="agents-schedule-form"
          onSubmit={(e) => {
            e.preventDefault();
            save();
          }}
        >
          <label>
            Agent{" "}
            <select value={chosen?.id ?? ""} onChange={(e) => setAgentId(e.target.value)}>
              {free.map((a) => (
                <option key={a.id} value={a.id}>
                  {titleCase(a.name)}
                </option>
              ))}
            </select>
          </label>
          <label>
            Trigger{" "}
            <select value={form.kind} onChange={(e) => set({ kind: e.target.value as CompactScheduleForm["kind"] })}>
              <option value="repeat">Repeat every…</option>
              <option value="daily">Daily at a time</option>
            </select>
          </label>
          {form.kind === "repeat" ? (
            <span>
              <input type="number" aria-label="Every" min={1} max={1000000} value={form.every} onChange={(e) => set({ every: Number(e.target.value) })} />{" "}
              <select aria-label="Unit" value={form.unit} onChange={(e) => set({ unit: e.target.value as RepeatUnit })}>
                <option value="minutes">minutes</option>
                <option value="hours">hours</option>
                <option value="days">days</option>
              </select>
            </span>
          ) : (
            <span>
              <input type="number" aria-label="Hour" placeholder="09" min={0} max={23} value={form.hour} onChange={(e) => set({ hour: Number(e.target.value) })} />:
              <input type="number" aria-label="Minute" placeholder="00" min={0} max={59} value={form.minute} onChange={(e) => set({ minute: Number(e.target.value) })} />
            </span>
          )}
          <label>
            <input type="checkbox" checked={notify} onChange={(e) => setNotify(e.target.checked)} /> Notify on success
          </label>
          <span className="agents-actions">
            <button type="submit" disabled={typeof trigger === "string"}>
              Save schedule
            </button>
            <button type="button" onClick={() => setOpen(false)}>
              Cancel
            </button>
          </span>
        </form>
      )}
    </section>
  );
}
