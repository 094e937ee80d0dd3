// The Schedules settings resource: the rows the settings page lists and the
// edit function its form saves through.

import { registerSettingsResource } from "../settings";
import { agentById } from "./store";
import { byAgentId, rebindStanding, setEnabled, upsertForAgent, useScheduleStore, type Schedule } from "./schedules";
import { MIN_INTERVAL_MS, nextText, titleCase, triggerText, type Trigger } from "./timing";

export const SCHEDULES_DESCRIPTION =
  "Agents that run on their own. Pick an agent and a trigger (every N minutes, or daily at a time). Fires happen while Halm is open (an in-process tick); cloud-promoted always-on schedules land in a later phase.";

export interface ScheduleRow {
  id: string;
  agentId: string;
  agent: string;
  trigger: string;
  enabled: boolean;
  next: string;
}

export function scheduleRow(s: Schedule, now = Date.now()): ScheduleRow {
  const a = agentById(s.agentId);
  return { id: s.id, agentId: s.agentId, agent: a ? titleCase(a.name) : "(deleted agent)", trigger: triggerText(s.trigger), enabled: s.enabled, next: nextText(s, now) };
}

export const scheduleRows = (now = Date.now()) => useScheduleStore.getState().schedules.map((s) => scheduleRow(s, now));

export interface ScheduleEdit {
  agentId?: string;
  triggerKind?: "interval" | "time";
  everyMinutes?: number;
  hour?: number;
  minute?: number;
  agent_tools_output_notify_both?: boolean;
  enabled?: boolean;
}

/** Saves an add or an edit; answers the summary, or throws the reason nothing was saved. */
export function saveScheduleEdit(e: ScheduleEdit, now = Date.now()): string {
  const agent = e.agentId ? agentById(e.agentId) : undefined;
  if (!agent) throw new Error("pick an existing agent");
  const keys = Object.keys(e).filter((k) => k !== "agentId" && (e as Record<string, unknown>)[k] !== undefined);
  const existing = byAgentId(agent.id);
  if (existing && keys.length === 1 && keys[0] === "enabled") {
    setEnabled(existing.id, !!e.enabled);
    return `${titleCase(agent.name)} ${e.enabled ? "resumed" : "paused"}`;
  }
  let trigger: Trigger;
  if (e.triggerKind === "interval") {
    const m = Number(e.everyMinutes);
    if (!(m > 0)) throw new Error("every (minutes) must be more than 0");
    trigger = { kind: "interval", everyMs: Math.max(MIN_INTERVAL_MS, Math.round(m) * 60_000) };
  } else if (e.triggerKind === "time") {
    const hour = Math.round(Number(e.hour));
    const minute = Math.round(Number(e.minute ?? 0));
    if (!(hour >= 0 && hour <= 23) || !(minute >= 0 && minute <= 59)) throw new Error("time of day must be 00:00–23:59");
    trigger = { kind: "time", at: { hour, minute } };
  } else throw new Error("pick a trigger");
  const s = upsertForAgent(agent.id, trigger, { notify: e.agent_tools_output_notify_both ?? true }, now);
  void rebindStanding(agent);
  return `${titleCase(agent.name)} ${triggerText(s.trigger)}`;
}

export function registerSchedulesResource(): void {
  registerSettingsResource(
    {
      id: "schedule",
      label: "Schedules",
      icon: "",
      routeKey: "schedules",
      description: SCHEDULES_DESCRIPTION,
      schema: {},
      readOnly: false,
      secrets: [],
      columns: [
        { key: "agent", label: "Agent" },
        { key: "trigger", label: "Trigger" },
        { key: "enabled", label: "Enabled" },
        { key: "next", label: "Next run" },
      ],
      section: { custom: "schedules" },
      store: {
        list: () => scheduleRows() as unknown as Record<string, unknown>[],
        get: (id) => scheduleRows().find((r) => r.id === id) as unknown as Record<string, unknown> | undefined,
        idOf: (r) => String(r.id),
        labelOf: (r) => String(r.agent),
      },
    },
    {
      list: () => scheduleRows(),
      remove: () => null,
    },
  );
}


// ---- the agents canvas's compact form

export type RepeatUnit = "minutes" | "hours" | "days";
const UNIT_MS: Record<RepeatUnit, number> = { minutes: 60_000, hours: 3_600_000, days: 86_400_000 };

export interface CompactScheduleForm {
  kind: "repeat" | "daily";
  every: number;
  unit: RepeatUnit;
  hour: number;
  minute: number;
}

/** The trigger of the compact form, or why it is not valid yet. */
export function compactTrigger(f: CompactScheduleForm): Trigger | string {
  if (f.kind === "repeat") {
    const n = Math.round(Number(f.every));
    if (!(n >= 1 && n <= 1_000_000)) return "repeat every 1 to 1,000,000";
    return { kind: "interval", everyMs: Math.max(MIN_INTERVAL_MS, n * UNIT_MS[f.unit]) };
  }
  const hour = Math.round(Number(f.hour));
  const minute = Math.round(Number(f.minute));
  if (!(hour >= 0 && hour <= 23) || !(minute >= 0 && minute <= 59)) return "time of day must be 00:00–23:59";
  return { kind: "time", at: { hour, minute } };
}

export const NO_AGENT_LEFT = "Every existing agent already has a schedule. Delete one above or create a new agent in the Agents canvas.";
