// The Schedules page of the settings: every schedule with its trigger and next
// run, and the form that adds or edits one.

import { useState } from "react";
import { toast } from "../core/toast";
import { saveScheduleEdit, scheduleRows, SCHEDULES_DESCRIPTION } from "./scheduleResource";
import { removeForAgent, useScheduleStore } from "./schedules";
import { useAgentStore } from "./store";
import { titleCase } from "./timing";

export function SchedulesSettings() {
  const agents = useAgentStore((s) => s.agents);
  useScheduleStore((s) => s.schedules);
  const rows = scheduleRows();
  const [editing, setEditing] = useState<string | null>(null);
  const [agentId, setAgentId] = useState("");
  const [kind, setKind] = useState<"interval" | "time">("interval");
  const [every, setEvery] = useState("");
  const [hour, setHour] = useState("");
  const [minute, setMinute] = useState("");
  const [notify, setNotify] = useState(true);
  const [saving, setSaving] = useState(false);
  const valid = !!agentId && (kind === "interval" ? Number(every) > 0 : hour !== "" && Number(hour) >= 0 && Number(hour) <= 23 && Number(minute || 0) >= 0 && Number(minute || 0) <= 59);

  const save = () => {
    setSaving(true);
    try {
      const summary = saveScheduleEdit({ agentId, triggerKind: kind, everyMinutes: Number(every), hour: Number(hour), minute: Number(minute || 0), agent_tools_output_notify_both: notify });
      toast(`✓ ${summary}`, 3000);
      setEditing(null);
      setAgentId("");
    } catch (e) {
      toast(`Couldn't save: ${e instanceof Error ? e.message : String(e)}`, 5000, { important: true });
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="settings-section schedules-settings" data-testid="schedules-settings">
      <h2>Schedules</h2>
      <p>{SCHEDULES_DESCRIPTION}</p>
      {agents.length === 0 ? (
        <p>No agents yet — create one in the Agents canvas first, then schedule it.</p>
      ) : (
        <>
          <table>
            <thead>
              <tr>
                <th>Agent</th>
                <th>Trigger</th>
                <th>Enabled</th>
                <th>Next run</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {rows.map((r) => (
                <tr key={r.id}>
                  <td>{r.agent}</td>
                  <td>{r.trigger}</td>
                  <td>
                    <input type="checkbox" aria-label={`Enabled ${r.agent}`} checked={r.enabled} onChange={(e) => saveScheduleEdit({ agentId: r.agentId, enabled: e.target.checked })} />
                  </td>
                  <td>{r.next}</td>
                  <td>
                    <button onClick={() => (setEditing(r.id), setAgentId(r.agentId))}>Edit</button> <button onClick={() => removeForAgent(r.agentId)}>Remove</button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          <form
            className="schedules-form"
            onSubmit={(e) => {
              e.preventDefault();
              if (valid) save();
            }}
          >
            <label>
              Agent
              <select value={agentId} disabled={!!editing} onChange={(e) => setAgentId(e.target.value)} required>
                <option value="">—</option>
                {agents.map((a) => (
                  <option key={a.id} value={a.id}>
                    {titleCase(a.name)}
                  </option>
                ))}
              </select>
              <small>{editing ? "Editing this agent’s schedule." : "Which agent to run. Only your existing agents are offered (a foreign key)."}</small>
            </label>
            <label>
              Trigger
              <select value={kind} onChange={(e) => setKind(e.target.value as "interval" | "time")}>
                <option value="interval">Every N minutes</option>
                <option value="time">Daily at a time</option>
              </select>
            </label>
            {kind === "interval" ? (
              <label>
                Every (minutes)
                <input inputMode="numeric" placeholder="60" value={every} onChange={(e) => setEvery(e.target.value)} />
                <small>Minimum 1 minute between fires (the runtime floors at 60s).</small>
              </label>
            ) : (
              <label>
                Time of day
                <span>
                  <input inputMode="numeric" placeholder="09" value={hour} onChange={(e) => setHour(e.target.value)} aria-label="Hour" />:
                  <input inputMode="numeric" placeholder="00" value={minute} onChange={(e) => setMinute(e.target.value)} aria-label="Minute" />
                </span>
                <small>24-hour clock. Fires once a day at this time while Halm is open.</small>
              </label>
            )}
            <label>
              <input type="checkbox" checked={notify} onChange={(e) => setNotify(e.target.checked)} /> Notify on success
              <small>Defaults on. Failures always notify.</small>
            </label>
            <button type="submit" disabled={!valid || saving}>
              {saving ? "Saving…" : editing ? "Save changes" : "Add schedule"}
            </button>
          </form>
        </>
      )}
    </div>
  );
}
