// An agent's own settings in the agents canvas: its name, what its chat
// greets with and offers, whether a published copy may be called as an MCP
// tool, how long and how far one run may go, and where a finished run's
// result is delivered.

import { useState } from "react";
import { toast } from "../core/toast";
import { byName, rename, setAgentBudget, setAgentDelivery, setExposeMcp, setSuggestedQuestions, setWelcomeMessage, type Agent, type AgentDelivery } from "./store";
import { titleCase } from "./timing";

type Channel = AgentDelivery["channel"];
const CHANNELS: Array<[Channel, string]> = [
  ["notify", "Notify me"],
  ["silent", "Keep it silent"],
  ["email", "Email it"],
  ["doc", "Write it to a document"],
];

const ADDRESS = /^[^\s@,;]+@[^\s@,;]+\.[^\s@,;]+$/;

interface SettingsForm {
  name: string;
  welcome: string;
  questions: string;
  exposeMcp: boolean;
  runSeconds: string;
  toolCalls: string;
  channel: Channel;
  emailTo: string;
  docTitle: string;
  docMode: "new" | "append";
}

const settingsFormOf = (a: Agent): SettingsForm => ({
  name: a.name,
  welcome: a.welcomeMessage ?? "",
  questions: (a.suggestedQuestions ?? []).join("\n"),
  exposeMcp: !!a.exposeMcp,
  runSeconds: a.budget?.maxRunMs ? String(Math.round(a.budget.maxRunMs / 1000)) : "",
  toolCalls: a.budget?.maxToolCalls ? String(a.budget.maxToolCalls) : "",
  channel: a.delivery?.channel ?? "notify",
  emailTo: (a.delivery?.emailTo ?? []).join(", "),
  docTitle: a.delivery?.docTarget?.title ?? "",
  docMode: a.delivery?.docTarget?.mode ?? "new",
});

/** A whole number above 0, or undefined for an empty field; null when the text is neither. */
function positive(text: string): number | undefined | null {
  const t = text.trim();
  if (!t) return undefined;
  const n = Number(t);
  return Number.isInteger(n) && n > 0 ? n : null;
}

/** Writes the form to the agent; answers why nothing was saved, or null once it is. */
function saveAgentSettings(a: Agent, f: SettingsForm): string | null {
  const name = f.name.trim();
  if (!name) return "An agent needs a name.";
  const other = byName(name);
  if (other && other.id !== a.id) return `An agent named "${name}" already exists.`;
  const secs = positive(f.runSeconds);
  const calls = positive(f.toolCalls);
  if (secs === null) return "The run time is a whole number of seconds above 0.";
  if (calls === null) return "The tool-call limit is a whole number above 0.";
  const emailTo = f.emailTo.split(/[\s,;]+/).filter(Boolean);
  const bad = emailTo.find((x) => !ADDRESS.test(x));
  if (f.channel === "email" && bad) return `"${bad}" is not an email address.`;

  if (name !== a.name) rename(a.id, name);
  if (f.welcome.trim() !== (a.welcomeMessage ?? "")) setWelcomeMessage(a.id, f.welcome.trim());
  const questions = f.questions.split("\n").map((q) => q.trim()).filter(Boolean);
  if (questions.join("\n") !== (a.suggestedQuestions ?? []).join("\n")) setSuggestedQuestions(a.id, questions);
  if (f.exposeMcp !== !!a.exposeMcp) setExposeMcp(a.id, f.exposeMcp);
  const budget = secs === undefined && calls === undefined ? undefined : { ...(secs ? { maxRunMs: secs * 1000 } : {}), ...(calls ? { maxToolCalls: calls } : {}) };
  if (JSON.stringify(budget) !== JSON.stringify(a.budget)) setAgentBudget(a.id, budget);
  const delivery: AgentDelivery = {
    channel: f.channel,
    ...(f.channel === "email" && emailTo.length ? { emailTo } : {}),
    ...(f.channel === "doc" ? { docTarget: { title: f.docTitle.trim(), mode: f.docMode } } : {}),
    ...(a.delivery?.noise ? { noise: a.delivery.noise } : {}),
  };
  if (JSON.stringify(delivery) !== JSON.stringify(a.delivery ?? { channel: "notify" })) setAgentDelivery(a.id, delivery);
  return null;
}

export function AgentSettings({ agent }: { agent: Agent }) {
  const [f, setF] = useState(() => settingsFormOf(agent));
  const put = <K extends keyof SettingsForm>(k: K, v: SettingsForm[K]) => setF((x) => ({ ...x, [k]: v }));
  const save = () => {
    const why = saveAgentSettings(agent, f);
    if (why) toast(why, 5000, { important: true });
    else toast(`Saved ${titleCase(f.name.trim())}.`, 3000);
  };
  return (
    <details className="agents-settings" aria-label="Agent settings">
      <summary>Settings</summary>
      <form
        className="agents-settings-form"
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        <label>
          Name
          <input aria-label="Agent name" value={f.name} onChange={(e) => put("name", e.target.value)} />
        </label>
        <label>
          Welcome message
          <textarea aria-label="Welcome message" placeholder="What the chat says before the first message" value={f.welcome} onChange={(e) => put("welcome", e.target.value)} />
        </label>
        <label>
          Suggested questions
          <textarea aria-label="Suggested questions" placeholder="One question a line" value={f.questions} onChange={(e) => put("questions", e.target.value)} />
        </label>
        <label className="agents-check">
          <input type="checkbox" aria-label="Expose as MCP tool" checked={f.exposeMcp} onChange={(e) => put("exposeMcp", e.target.checked)} />
          Expose as an MCP tool when published
        </label>
        <div className="agents-inline">
          <label>
            Longest run (seconds)
            <input aria-label="Longest run" inputMode="numeric" placeholder="300" value={f.runSeconds} onChange={(e) => put("runSeconds", e.target.value)} />
          </label>
          <label>
            Most tool calls
            <input aria-label="Most tool calls" inputMode="numeric" placeholder="30" value={f.toolCalls} onChange={(e) => put("toolCalls", e.target.value)} />
          </label>
        </div>
        <label>
          When a run finishes
          <select aria-label="Delivery" value={f.channel} onChange={(e) => put("channel", e.target.value as Channel)}>
            {CHANNELS.map(([v, label]) => (
              <option key={v} value={v}>
                {label}
              </option>
            ))}
          </select>
        </label>
        {f.channel === "email" && (
          <input aria-label="Email to" placeholder="Addresses (empty: your own mailbox)" value={f.emailTo} onChange={(e) => put("emailTo", e.target.value)} />
        )}
        {f.channel === "doc" && (
          <div className="agents-inline">
            <input aria-label="Document title" placeholder={`${agent.name} journal`} value={f.docTitle} onChange={(e) => put("docTitle", e.target.value)} />
            <select aria-label="Document mode" value={f.docMode} onChange={(e) => put("docMode", e.target.value as "new" | "append")}>
              <option value="new">A new document each run</option>
              <option value="append">Append to one document</option>
            </select>
          </div>
        )}
        <div className="agents-actions">
          <button type="submit">Save settings</button>
        </div>
      </form>
    </details>
  );
}
