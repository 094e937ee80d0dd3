// The tools through which a run manages named agents, reads an agent's corpus
// and schedules agents. Tools that write standing consent (a new agent, new
// instructions, access, callability, a fix, a schedule) ask on the consent
// card first: text injected through a mail or a web page could otherwise set
// up an agent that mails an outsider on a schedule with no card ever shown.

import { agentQueryDoc, docsListDocIdsByPrefix } from "../commands/search";
import { hasHandler, readinessReport, runSurfaceAction } from "../connections";
import type { DispatchRuntime, Refusal, ToolEntry, PropertySchema } from "../agent/tools/types";
import { registeredToolNames } from "../agent/tools/registry";
import { declareStanding, manifestSummary } from "../agent";
import { ownMailAddresses } from "../mail";
import { grantsNote } from "./grants";
import { knowledgeFromAttachments } from "./knowledge";
import {
  APP_AREAS,
  AREA_CHOICES,
  grantAreaChange,
  integrationRows,
  integrationsText,
  isIrreversibleTool,
  parseArea,
  permissionRow,
  renameTool,
  revokeAreaChange,
  rowText,
} from "./permissions";
import { suggestToolbox } from "./permissions";
import { agentById, byNameForRun, createAgent, removeAgent, setAppTags, setCallable, setToolGrants, updateInstructions, remintActGrants, useAgentStore, type Agent } from "./store";
import { byAgentId, rebindStanding, removeForAgent, upsertForAgent } from "./schedules";
import { cadenceText, nextDueAt, type Trigger } from "./timing";
import { testSeams } from "../core/testSeams";

const T = {
  create: "agent_tools_agent_create_agent_headed",
  update: "agent_tools_agent_update_agent_both",
  del: "agent_tools_agent_delete_agent_headed",
  list: "agent_tools_agent_list_agents_both",
  call: "agent_tools_agent_call_agent_headless",
  callable: "agent_tools_agent_list_callable_agents_both",
  setCallable: "agent_tools_agent_set_agent_callable_headed",
  check: "agent_tools_agent_check_permissions_both",
  grant: "agent_tools_agent_grant_access_headed",
  revoke: "agent_tools_agent_revoke_access_headed",
  fix: "agent_tools_agent_fix_permission_headed",
  query: "agent_tools_corpus_query_my_corpus_both",
  files: "agent_tools_corpus_list_my_corpus_files_both",
  schedule: "agent_tools_schedule_create_headed",
} as const;


const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const cut80 = (s: string) => (Array.from(s).length > 80 ? `${Array.from(s).slice(0, 80).join("")}…` : s);
const background = (rt: DispatchRuntime) => rt.context === "autonomous";
const toolNames = () => [...registeredToolNames()];
const prefixFor = (agentId: string) => `agent:${agentId}:`;

/** What the agent tools may do in the shell (open the agents canvas). */
let hooks: { openAgents(): void } = { openAgents: () => undefined };
export const setAgentToolHooks = (h: { openAgents(): void }) => (hooks = h);

export function agentRowText(a: Agent): string {
  return rowText(permissionRow(a, integrationRows(readinessReport().surfaces), toolNames()));
}

function schema(props: Record<string, PropertySchema>, required: string[] = []): ToolEntry["def"]["inputSchema"] {
  return { type: "object", properties: props, required };
}

const entry = (name: string, description: string, props: Record<string, PropertySchema>, required: string[], dispatch: ToolEntry["dispatch"], card = false): ToolEntry => ({
  def: { name, description, inputSchema: schema(props, required) },
  dispatch,
  ...(card ? { consent: { kind: "card" as const } } : {}),
});

const refusal = (message: string, code: string): Refusal & { code: string } => ({ message, code });

async function createTool(input: Record<string, unknown>, rt: DispatchRuntime): Promise<string> {
  const name = str(input.name);
  const instructions = str(input.instructions);
  if (!name) return `(${T.create}: missing \`name\`)`;
  if (!instructions) return `(${T.create}: missing \`instructions\`)`;
  if (byNameForRun(name) && byNameForRun(name)!.name.toLowerCase() === name.toLowerCase())
    return `(${T.create}: an agent named "${name}" already exists. Pick a different name or call ${T.update} to modify its instructions.)`;
  const known = registeredToolNames();
  const suggestion = suggestToolbox(instructions, [...known]);
  let toolbox = suggestion.toolGrants;
  let suggested = true;
  if (Array.isArray(input.tools) && input.tools.length) {
    const asked = input.tools.map((t) => renameTool(String(t)));
    const unknown = asked.filter((t) => !known.has(t));
    if (unknown.length) return `(${T.create}: unknown tools: ${unknown.join(", ")}. Use exact catalog names — call ${T.list} or check the tool list, then retry with valid names.)`;
    toolbox = asked;
    suggested = false;
  }
  const a = createAgent({
    name,
    instructions,
    appTags: suggestion.appTags,
    toolGrants: toolbox,
    callable: input.callable === true,
    callableInterface: str(input.callable_interface) || undefined,
  });
  const note = grantsNote(a.instructions, a.grants ?? [], ownMailAddresses());
  const knowledge = await knowledgeFromAttachments(a.id, rt.attachments);
  hooks.openAgents();
  return (
    `Created agent "${a.name}" (id=${a.id}) with ${a.instructions.length}-char instructions and a ${toolbox.length}-tool toolbox` +
    (suggested ? " (auto-suggested from the instructions — the user can edit it on the Agents canvas)" : "") +
    knowledge +
    (a.callable ? ", callable by other agents" : "") +
    note +
    `. Run it via "run agent ${a.name}".\n` +
    agentRowText(a)
  );
}

function accessTool(tool: string, grant: boolean, input: Record<string, unknown>): string {
  const a = byNameForRun(str(input.name));
  if (!a) return `(${tool}: no agent named "${str(input.name)}")`;
  const area = parseArea(str(input.area));
  if (!area) return `(${tool}: \`area\` must be one of ${AREA_CHOICES})`;
  const names = toolNames();
  const c = grant ? grantAreaChange(a, area, names) : revokeAreaChange(a, area, names);
  setAppTags(a.id, c.appTags);
  setToolGrants(a.id, c.toolGrants);
  remintActGrants(a.id);
  if (!grant) return `Agent "${a.name}" no longer has ${area.label} access — ${c.changed.length} tools removed`;
  const risky = c.changed.filter(isIrreversibleTool);
  return (
    `Agent "${a.name}" now has ${area.label} access — ${c.changed.length} tools added` +
    (c.fromApps ? " (toolbox set from its apps)" : "") +
    (risky.length ? `. Note: ${risky.length} of them are irreversible (${risky.join(", ")}).` : "")
  );
}

function checkTool(input: Record<string, unknown>, rt: DispatchRuntime): string {
  const integrations = integrationRows(readinessReport().surfaces);
  const names = toolNames();
  const agents = useAgentStore.getState().agents.filter((a) => !a.system);
  const row = (a: Agent) => rowText(permissionRow(a, integrations, names));
  if (background(rt) && rt.agentId) {
    const own = agentById(rt.agentId);
    return own ? row(own) : "No agents yet.";
  }
  const name = str(input.name);
  if (name) {
    const a = byNameForRun(name);
    if (!a) return `(${T.check}: no agent named "${name}". Agents: ${agents.map((x) => x.name).join(", ") || "(none)"})`;
    return `${row(a)}\nIntegrations:\n${integrationsText(integrations)}`;
  }
  return auditPermissions();
}

/** The whole permission audit: every agent's row, then the integrations. */
export function auditPermissions(): string {
  const integrations = integrationRows(readinessReport().surfaces);
  const names = toolNames();
  const agents = useAgentStore.getState().agents.filter((a) => !a.system);
  return `Agents:\n${agents.map((a) => rowText(permissionRow(a, integrations, names))).join("\n") || "No agents yet."}\n\nIntegrations:\n${integrationsText(integrations)}`;
}

/** Validates the schedule tool's arguments into a trigger, or the refusal text. */
export function scheduleTrigger(input: Record<string, unknown>): Trigger | string {
  const kind = str(input.kind);
  if (kind === "interval") {
    const every = Number(input.every_minutes);
    if (!Number.isFinite(every) || every < 5) return `(${T.schedule}: \`every_minutes\` must be ≥ 5 (a tighter interval would be a runaway loop))`;
    return { kind: "interval", everyMs: Math.round(every) * 60_000 };
  }
  if (kind === "time") {
    const hour = Number(input.hour);
    const minute = input.minute === undefined ? 0 : Number(input.minute);
    if (!Number.isInteger(hour) || hour < 0 || hour > 23) return `(${T.schedule}: \`hour\` must be 0–23)`;
    if (!Number.isInteger(minute) || minute < 0 || minute > 59) return `(${T.schedule}: \`minute\` must be 0–59)`;
    const days = Array.isArray(input.days) ? input.days.map(Number).filter((d) => Number.isInteger(d) && d >= 0 && d <= 6) : undefined;
    return { kind: "time", at: { hour, minute, ...(days?.length ? { days } : {}) } };
  }
  return `(${T.schedule}: \`kind\` must be "time" or "interval")`;
}

async function scheduleTool(input: Record<string, unknown>, now = Date.now()): Promise<string> {
  const a = byNameForRun(str(input.agent_name));
  if (!a) return `(${T.schedule}: no agent named "${str(input.agent_name)}")`;
  const trigger = scheduleTrigger(input);
  if (typeof trigger === "string") return trigger;
  // the schedule is bound to what the agent's instructions declare; an open question refuses it
  const declared = await declareStanding({ id: a.id, instructions: a.instructions, grants: a.toolGrants });
  if (declared.unresolved.length)
    return `(${T.schedule}: this schedule needs: ${declared.unresolved[0]} — edit "${a.name}"'s instructions to pin it down, then create the schedule again. No schedule was created.)`;
  const prior = byAgentId(a.id);
  upsertForAgent(a.id, trigger, { grants: a.grants, ...(declared.manifest ? { manifest: declared.manifest } : {}) }, now);
  const next = nextDueAt(trigger, now);
  const blocked = permissionRow(a, integrationRows(readinessReport().surfaces), toolNames()).findings.filter((f) => f.severity === "blocked");
  return (
    `Scheduled "${a.name}" ${cadenceText(trigger)}` +
    (next ? ` (next fire ${new Date(next).toLocaleString()})` : "") +
    (prior ? ` (replaced the previous ${cadenceText(prior.trigger)})` : "") +
    ". It will now run unattended on that cadence." +
    (declared.manifest ? ` Bound to: ${manifestSummary(declared.manifest)}.` : "") +
    (blocked.length ? ` Heads-up: it will not deliver until this is fixed — but ${blocked.map((f) => `${a.name} ${f.detail}${f.fix ? ` (fix: ${f.fix.label})` : ""}`).join("; ")}.` : "")
  );
}

async function queryCorpus(input: Record<string, unknown>, rt: DispatchRuntime): Promise<string> {
  const p = `${T.query}: `;
  const q = str(input.query);
  if (!q) return `${p}empty query.`;
  if (!rt.agentId) return `${p}not invoked inside an agent context — refused.`;
  const a = agentById(rt.agentId);
  if (!a) return `${p}agent not found.`;
  if (!a.corpus || a.corpus.mode === "none") return `${p}no corpus is attached to this agent. Tell the user you have no documents to search — you can't ground the answer.`;
  if (!a.corpus.chunkCount)
    return `${p}corpus is attached but empty (0 chunks indexed). The user may need to re-index, or the folder has no supported text files. Tell the user there's nothing in your corpus to search.`;
  const limit = Math.min(20, Math.max(1, Number(input.limit) || 6));
  const prefix = prefixFor(a.id);
  const hits = (await agentQueryDoc(a.id, q, limit, prefix)).filter((h) => h.doc_id.startsWith(prefix));
  if (!hits.length) return `${p}no chunks matched "${q}" in your corpus. Tell the user you couldn't find anything relevant — don't make something up.`;
  let out = `Found ${hits.length} relevant chunks:\n\n`;
  for (let i = 0; i < hits.length; i++) {
    const text = hits[i].text.length > 3500 ? `${hits[i].text.slice(0, 3500)}…(chunk continues)` : hits[i].text;
    const piece = `### ${hits[i].doc_id.slice(prefix.length)}\n${text}\n\n`;
    if (out.length + piece.length > 12_000) {
      out += `(truncated — ${hits.length - i} more chunks not shown; ask a more specific query to surface them)`;
      break;
    }
    out += piece;
  }
  return out.trimEnd();
}

async function listCorpus(rt: DispatchRuntime): Promise<string> {
  if (!rt.agentId) return `${T.files}: not invoked inside an agent context — refused.`;
  const a = agentById(rt.agentId);
  if (!a) return `${T.files}: agent not found.`;
  const prefix = prefixFor(a.id);
  // the core matches the prefix with LIKE, where "_" and "%" match any character
  const ids = (await docsListDocIdsByPrefix(prefix)).filter((d) => d.startsWith(prefix)).map((d) => d.slice(prefix.length));
  if (!ids.length) return "No files indexed under this agent's prefix. Try Re-index.";
  const source = a.corpus?.mode === "linked" ? a.corpus.source ?? "" : "snapshot in bot folder";
  return `Corpus: ${source}\n\nFiles indexed (${ids.length}):\n${ids.sort().map((d) => `- ${d}`).join("\n")}`;
}

export function agentToolTable(): ToolEntry[] {
  const S = (description: string): PropertySchema => ({ type: "string", description });
  return [
    entry(T.create, "Create a named agent with standing instructions; its toolbox is suggested from them unless `tools` is given.", {
      name: S("kebab-case handle"),
      instructions: S("standing instructions"),
      callable: { type: "boolean" },
      callable_interface: S("what callers should pass"),
      tools: { type: "array", items: { type: "string" } },
    }, ["name", "instructions"], (i, rt) => createTool(i, rt), true),
    entry(T.update, "Replace a named agent's standing instructions.", { name: S("agent"), instructions: S("new instructions") }, ["name", "instructions"], (i, rt) => {
      if (background(rt))
        return refusal("a background run may not rewrite an agent's standing instructions — that is where its consent is written (#2320). Tell the user what should change; they edit it", "permissions/edit-is-the-users");
      const a = byNameForRun(str(i.name));
      if (!a) return `(${T.update}: no agent named "${str(i.name)}" — call ${T.create} instead)`;
      updateInstructions(a.id, str(i.instructions));
      const b = agentById(a.id)!;
      void rebindStanding(b);
      return `Updated agent "${b.name}" with ${b.instructions.length}-char instructions${grantsNote(b.instructions, b.grants ?? [], ownMailAddresses())}.`;
    }, true),
    entry(T.del, "Delete a named agent.", { name: S("agent") }, ["name"], (i) => {
      const a = byNameForRun(str(i.name));
      if (!a) return `(${T.del}: no agent named "${str(i.name)}")`;
      removeAgent(a.id);
      removeForAgent(a.id);
      return `Deleted agent "${a.name}".`;
    }),
    entry(T.list, "List the named agents.", {}, [], () => {
      const list = useAgentStore.getState().agents;
      return list.length ? list.map((a) => `- ${a.name}: ${cut80(a.instructions)}`).join("\n") : "(no agents registered)";
    }),
    entry(T.callable, "List the agents other agents may call.", {}, [], () => {
      const list = useAgentStore.getState().agents.filter((a) => a.callable);
      return list.length ? list.map((a) => `- ${a.name}: ${a.callableInterface || cut80(a.instructions)}`).join("\n") : "(no callable agents registered)";
    }),
    entry(T.call, "Call another (callable) agent with an input and get its result.", { name: S("agent"), input: S("what to pass") }, ["name"], async (i, rt) => {
      if (typeof rt.invokeAgent !== "function") return `(${T.call}: agent-to-agent calls are only available while an agent is running)`;
      const name = str(i.name);
      if (!byNameForRun(name)) return `(${T.call}: no agent named "${name}". Use ${T.callable} to see who's callable.)`;
      return rt.invokeAgent(name, str(i.input) || str(i.prompt));
    }),
    entry(T.setCallable, "Expose an agent to agent-to-agent calls, or make it private.", {
      name: S("agent"),
      callable: { type: "boolean" },
      callable_interface: S("what callers should pass"),
      concurrency: { type: "string", enum: ["parallel", "single-flight"] },
    }, ["name", "callable"], (i) => {
      const a = byNameForRun(str(i.name));
      if (!a) return `(${T.setCallable}: no agent named "${str(i.name)}")`;
      if (typeof i.callable !== "boolean") return `(${T.setCallable}: \`callable\` must be true or false)`;
      const concurrency = i.concurrency === "parallel" || i.concurrency === "single-flight" ? i.concurrency : undefined;
      setCallable(a.id, { callable: i.callable, callableInterface: str(i.callable_interface) || undefined, concurrency });
      return i.callable ? `Agent "${a.name}" is now callable by other agents.` : `Agent "${a.name}" is now private (not callable).`;
    }, true),
    entry(T.check, "Show agents' permissions, their findings and fixes, and the integrations.", { name: S("agent (optional)") }, [], (i, rt) => checkTool(i, rt)),
    entry(T.grant, "Give an agent access to an app area.", { name: S("agent"), area: { type: "string", enum: APP_AREAS.map((a) => a.id) } }, ["name", "area"], (i) => accessTool(T.grant, true, i), true),
    entry(T.revoke, "Take an app area away from an agent.", { name: S("agent"), area: { type: "string", enum: APP_AREAS.map((a) => a.id) } }, ["name", "area"], (i) => accessTool(T.revoke, false, i)),
    entry(T.fix, "Apply a fix from the permission check.", { fix: S("fix id"), name: S("agent") }, ["fix"], (i) => {
      const fix = str(i.fix);
      if (fix === "connect-google") {
        // a browser consent page is the user's to open; the mail settings open in its place
        void runSurfaceAction("open-email-settings");
        return refusal(
          "the Google consent page must be opened by the user from Settings → Accounts & Email; nothing needing mail can proceed until then",
          "permissions/consent-is-the-users",
        );
      }
      if (fix === "open-agents") {
        hooks.openAgents();
        return `Fix ${fix}: opened Agents.`;
      }
      if (hasHandler(fix)) {
        void runSurfaceAction(fix);
        return `Fix ${fix}: started ${fix.replace(/-/g, " ")}.`;
      }
      if (fix === "set-toolbox-from-apps") {
        const a = byNameForRun(str(i.name));
        if (!a) return `Fix ${fix}: no such agent.`;
        const names = toolNames();
        const box = [...new Set([...(a.toolGrants ?? []), ...APP_AREAS.filter((x) => a.appTags?.includes(x.tag)).flatMap((x) => grantAreaChange({ appTags: [], toolGrants: [] }, x, names).changed)])];
        setToolGrants(a.id, box);
        return `Fix ${fix}: set ${a.name}'s toolbox from its apps (${box.length} tools).`;
      }
      return `(${T.fix}: unknown fix "${fix}" — use a fix id from ${T.check})`;
    }, true),
    entry(T.query, "Search this agent's own corpus.", { query: S("what to look for"), limit: { type: "number" } }, ["query"], (i, rt) => queryCorpus(i, rt)),
    entry(T.files, "List the files indexed in this agent's corpus.", {}, [], (_i, rt) => listCorpus(rt)),
    entry(T.schedule, "Schedule an agent to run on its own.", {
      agent_name: S("agent"),
      kind: { type: "string", enum: ["time", "interval"] },
      hour: { type: "number" },
      minute: { type: "number" },
      days: { type: "array", items: { type: "number" } },
      every_minutes: { type: "number" },
    }, ["agent_name", "kind"], (i) => scheduleTool(i), true),
  ];
}

// The tool names, and those that ask on the consent card, for tests to check
// the table against; they take them from ./tools.test-support.
declare global {
  interface HalmTestSeams {
    "agents/tools": { AGENT_TOOL_NAMES: typeof T; CONSENT_TOOLS: readonly string[] };
  }
}
testSeams("agents/tools", { AGENT_TOOL_NAMES: T, CONSENT_TOOLS: [T.create, T.update, T.grant, T.setCallable, T.fix, T.schedule] });
