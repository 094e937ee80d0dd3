// The prompt bar's agent actions. Those that write standing consent (a new
// agent, new instructions, access to an area) or delete an agent ask on the
// consent card first, showing whom the agent may mail without asking, its
// irreversible tools and its cadence.

import { ask, fail, tell, type Outcome } from "../core/actionBus";
import { requestConfirm } from "../agent/activity";
import { registeredToolNames } from "../agent/tools/registry";
import type { ActionSpec, Effect } from "../router";
import { ownMailAddresses } from "../mail";
import { deriveActGrants, grantsNote, grantTargets } from "./grants";
import { AREA_CHOICES, areasOf, grantAreaChange, isIrreversibleTool, parseArea, permissionRow, revokeAreaChange, suggestToolbox } from "./permissions";
import { byNameForRun, clearHistory, createAgent, removeAgent, remintActGrants, setAppTags, setToolGrants, updateInstructions, agentById, useAgentStore } from "./store";
import { rebindStanding, removeForAgent, upsertForAgent } from "./schedules";
import { cadenceText, inferTrigger } from "./timing";
import { agentRowText, auditPermissions } from "./tools";
import { runNamedAgent } from "./runner";

const WRITES: Effect[] = [{ kind: "write", scope: "agents", reversibility: "undo_within_s" }];
const DELETES: Effect[] = [{ kind: "delete", scope: "agents", reversibility: "destructive" }];
const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const AGENT_NAME = "(?:the\\s+)?(?:agent\\s+)?([\\w-]+(?:\\s+[\\w-]+){0,3}?)(?:\\s+agent)?";

export interface AgentActionHooks {
  /** Opens the agents canvas (optionally on the new-agent form). */
  openAgents(o?: { newForm?: boolean; agentId?: string }): void;
  openPermissions(): void;
}

/** What the card says an agent would be allowed, before it exists. */
export function consentSummary(name: string, instructions: string, toolbox: readonly string[]): string {
  const own = ownMailAddresses();
  const grants = deriveActGrants(instructions, own);
  const send = grants.find((g) => g.capability === "send");
  const risky = toolbox.filter(isIrreversibleTool);
  const trigger = inferTrigger(instructions);
  return [
    `Create agent "${name}".`,
    send ? `It may email ${grantTargets(send.scope, own)} without asking.` : grantsNote(instructions, grants, own).replace(/^; /, "It ").replace(/^It it /, "It ") || "It may not email anyone.",
    risky.length ? `Irreversible tools: ${risky.join(", ")}.` : "No irreversible tools.",
    trigger ? `Runs on its own ${cadenceText(trigger)}.` : "Runs only when you ask.",
  ].join(" ");
}

async function confirm(id: string, description: string, args: Record<string, unknown>, act: () => Outcome | Promise<Outcome>): Promise<Outcome> {
  let outcome: Outcome = tell("Cancelled — nothing was changed.");
  const answer = await requestConfirm({
    runId: null,
    tool: { name: id, description, inputSchema: { type: "object", properties: {} } },
    args,
    dispatch: async () => {
      outcome = await act();
      return "msg" in outcome ? outcome.msg : "done";
    },
    restage: async (a) => ({ args: a, description }),
  });
  if (answer.startsWith("(")) return tell("Cancelled — nothing was changed.");
  return outcome;
}

function createFromPrompt(nameIn: string, instructions: string, hooks: AgentActionHooks, now = Date.now()): Outcome {
  const name = nameIn || `agent-${now.toString(36).slice(-4)}`;
  if (byNameForRun(name)?.name.toLowerCase() === name.toLowerCase()) return fail(`An agent named "${name}" already exists.`);
  const s = suggestToolbox(instructions, [...registeredToolNames()]);
  const a = createAgent({ name, instructions, appTags: s.appTags, toolGrants: s.toolGrants, mode: "autonomous" });
  const trigger = inferTrigger(instructions);
  if (trigger) {
    upsertForAgent(a.id, trigger, { grants: a.grants }, now);
    void rebindStanding(a);
  }
  hooks.openAgents({ agentId: a.id });
  const areas = areasOf(a).map((x) => x.label).join(", ") || "no apps pinned";
  const row = agentRowText(a);
  const blocked = row
    .split("\n")
    .filter((l) => l.startsWith("  - [blocked]"))
    .map((l) => l.replace("  - [blocked] ", ""));
  return tell(
    `created agent ${a.name} (${areas}; ${s.toolGrants.length} tools${trigger ? `, scheduled ${cadenceText(trigger)}` : ""})` +
      grantsNote(a.instructions, a.grants ?? [], ownMailAddresses()) +
      (blocked.length ? ` — but ${blocked.join("; ")}` : ""),
  );
}

export function agentActions(hooks: AgentActionHooks): ActionSpec[] {
  const named = (verb: string) => new RegExp(`^${verb}\\s+${AGENT_NAME}$`, "i");
  return [
    {
      id: "agent.open",
      surface: "*",
      label: "Open Agents",
      description: "Opens the agents canvas with your agents.",
      examples: ["open agents", "show the agents canvas", "go to agents"],
      flow: "out",
      patterns: [/^(?:open|show|go to)\s+(?:the\s+)?agents(?:\s+canvas)?$/i],
      handler: () => (hooks.openAgents(), tell("opened Agents")),
    },
    {
      id: "agent.create",
      surface: "*",
      label: "Create an agent",
      description: "Creates a named agent with standing instructions, after you confirm what it may do.",
      examples: ["create agent mailer that drafts my replies every morning", "make an agent news that emails me the headlines daily at 7", "new agent digest that summarises my inbox"],
      flow: "in",
      effects: WRITES,
      handlesMissing: true,
      patterns: [
        {
          pattern: /^(?:create|make|add|new)\s+(?:an?\s+)?agent\s+(?:(?:called|named)\s+)?([\w-]+)(?:\s+(?:that|which|who|to)\s+(.+))?$/i,
          extract: (m) => ({ name: m[1] ?? "", instructions: m[2] ?? "" }),
        },
      ],
      inputSchema: { type: "object", properties: { name: { type: "string" }, instructions: { type: "string" } } },
      handler: async (args) => {
        const instructions = str(args.instructions);
        if (!instructions) return ask('What should the agent do? — e.g. "create agent mailer that drafts my replies".');
        const name = str(args.name) || `agent-${Date.now().toString(36).slice(-4)}`;
        const s = suggestToolbox(instructions, [...registeredToolNames()]);
        return confirm("agent.create", consentSummary(name, instructions, s.toolGrants), { name, instructions }, () => createFromPrompt(name, instructions, hooks));
      },
    },
    {
      id: "agent.create_new",
      surface: "agent",
      label: "New agent",
      description: "Opens the form for a new agent.",
      examples: ["new", "create", "new agent"],
      flow: "out",
      patterns: [/^(?:create|new|make|add)(?:\s+agent)?$/i],
      handler: () => (hooks.openAgents({ newForm: true }), tell("opened the new-agent form")),
    },
    {
      id: "agent.list",
      surface: "*",
      label: "List agents",
      description: "Shows the list of your agents.",
      examples: ["list agents", "show my agents", "which agents do I have"],
      flow: "out",
      patterns: [/^(?:list|show)\s+(?:my\s+|all\s+)?agents$/i],
      handler: () => (hooks.openAgents(), tell(`showing your ${useAgentStore.getState().agents.length} agents`)),
    },
    {
      id: "agent.delete",
      surface: "*",
      label: "Delete an agent",
      description: "Deletes a named agent, after you confirm.",
      examples: ["delete agent mailer", "remove the news agent", "delete the digest agent"],
      flow: "in",
      effects: DELETES,
      handlesMissing: true,
      // The object has to be an agent: said so ("delete the news agent") or named as one that exists.
      patterns: [
        { pattern: /^(?:delete|remove)\s+(?:the\s+)?agent\s+([\w-]+(?:\s+[\w-]+){0,3}?)$/i, extract: (m) => ({ name: m[1] ?? "" }) },
        { pattern: /^(?:delete|remove)\s+(?:the\s+)?([\w-]+(?:\s+[\w-]+){0,3}?)\s+agent$/i, extract: (m) => ({ name: m[1] ?? "" }) },
        { pattern: named("(?:delete|remove)"), extract: (m) => (byNameForRun(m[1] ?? "") ? { name: m[1] } : null) },
      ],
      inputSchema: { type: "object", properties: { name: { type: "string" } } },
      resolveTarget: (args) => {
        const a = byNameForRun(str(args.name));
        return a ? { key: a.id, summary: `agent "${a.name}"` } : null;
      },
      handler: async (args) => {
        const name = str(args.name);
        if (!name) return ask("Which agent should I delete? Give its name.");
        const a = byNameForRun(name);
        if (!a) return tell(`No agent named "${name}".`);
        return confirm("agent.delete", `Delete agent "${a.name}" and its schedule.`, { name: a.name }, () => {
          removeAgent(a.id);
          removeForAgent(a.id);
          return tell(`deleted agent ${a.name}`);
        });
      },
    },
    {
      id: "agent.run",
      surface: "*",
      label: "Run an agent",
      description: "Runs a named agent now.",
      examples: ["run mailer now", "run agent news", "run the digest agent"],
      flow: "both",
      patterns: [
        {
          pattern: /^run\s+(?:the\s+)?(?:agent\s+)?([\w-]+(?:\s+[\w-]+){0,3}?)(?:\s+agent)?(?:\s+(?:now|please|again))?$/i,
          extract: (m) => (byNameForRun(m[1] ?? "") ? { name: m[1] } : null),
        },
      ],
      inputSchema: { type: "object", properties: { name: { type: "string" }, prompt: { type: "string" } } },
      handler: async (args) => {
        const a = byNameForRun(str(args.name));
        if (!a) return tell(`No agent named "${str(args.name)}".`);
        const out = await runNamedAgent({ agent: a, prompt: str(args.prompt) });
        const r = out.run;
        if (r.status === "failed") return fail(`Agent ${a.name} failed: ${r.error ?? r.result} — see the agents canvas for the run log.`);
        if (r.status === "skipped") return tell(`Agent ${a.name} did not run — ${r.result || "it is already running"}.`);
        return tell(`ran agent ${a.name} — ${r.status} (${(r.durationMs / 1000).toFixed(1)}s)`);
      },
    },
    {
      id: "agent.update",
      surface: "*",
      label: "Update an agent",
      description: "Replaces a named agent's instructions, after you confirm.",
      examples: ["update agent mailer to email me at 8", "update agent news to send the headlines at 7", "change agent digest to summarise my unread mail"],
      flow: "in",
      effects: WRITES,
      handlesMissing: true,
      patterns: [{ pattern: /^(?:update|change|edit)\s+(?:the\s+)?agent\s+([\w-]+)(?:\s+(?:to|so that|so it)\s+(.+))?$/i, extract: (m) => ({ name: m[1] ?? "", instructions: m[2] ?? "" }) }],
      inputSchema: { type: "object", properties: { name: { type: "string" }, instructions: { type: "string" } } },
      handler: async (args) => {
        const name = str(args.name);
        if (!name) return ask("Which agent should I update? Give its name.");
        const instructions = str(args.instructions);
        if (!instructions) return ask("What are the new instructions?");
        const a = byNameForRun(name);
        if (!a) return tell(`No agent named "${name}".`);
        return confirm("agent.update", consentSummary(a.name, instructions, a.toolGrants ?? []).replace(/^Create agent/, "Update agent"), { name: a.name, instructions }, () => {
          updateInstructions(a.id, instructions);
          const b = agentById(a.id)!;
          void rebindStanding(b);
          return tell(`updated agent ${b.name}${grantsNote(b.instructions, b.grants ?? [], ownMailAddresses())}`);
        });
      },
    },
    {
      id: "agent.clear_history",
      surface: "*",
      label: "Clear an agent's history",
      description: "Empties a named agent's run history.",
      examples: ["clear history of mailer", "clear agent mailer history", "clear the run history of news"],
      flow: "in",
      effects: WRITES,
      patterns: [{ pattern: /^clear\s+(?:the\s+)?(?:run\s+)?history\s+(?:of|for)\s+(?:agent\s+)?([\w-]+)$/i, extract: (m) => ({ name: m[1] ?? "" }) }],
      inputSchema: { type: "object", properties: { name: { type: "string" } }, required: ["name"] },
      handler: (args) => {
        const a = byNameForRun(str(args.name));
        if (!a) return tell(`No agent named "${str(args.name)}".`);
        const n = a.history.length;
        clearHistory(a.id);
        return tell(`cleared ${n} run(s) from ${a.name}`);
      },
    },
    {
      id: "agent.show_history",
      surface: "*",
      label: "Show agent history",
      description: "Opens the agents canvas on the run history.",
      examples: ["show agent history", "show the run history of my agents", "agent run history"],
      flow: "out",
      patterns: [/^show\s+(?:the\s+)?agents?\s+(?:run\s+)?history$/i],
      handler: () => (hooks.openAgents(), tell("showing agent history")),
    },
    ...(["grant", "revoke"] as const).map(
      (kind): ActionSpec => ({
        id: `agent.${kind}_access`,
        surface: "*",
        label: kind === "grant" ? "Give an agent access" : "Take access from an agent",
        description: kind === "grant" ? "Gives a named agent access to an app area, after you confirm." : "Removes an app area from a named agent.",
        examples:
          kind === "grant"
            ? ["give mailer access to email", "grant news calendar access", "give digest access to docs"]
            : ["revoke email access from mailer", "take calendar access away from news", "revoke docs access from digest"],
        flow: "in",
        effects: WRITES,
        handlesMissing: true,
        patterns:
          kind === "grant"
            ? [{ pattern: /^(?:give|grant)\s+(?:agent\s+)?([\w-]+)\s+(?:access\s+to\s+)?(.+?)(?:\s+access)?$/i, extract: (m) => ({ name: m[1] ?? "", area: m[2] ?? "" }) }]
            : [{ pattern: /^(?:revoke|remove)\s+(.+?)\s+access\s+from\s+(?:agent\s+)?([\w-]+)$/i, extract: (m) => ({ name: m[2] ?? "", area: m[1] ?? "" }) }],
        inputSchema: { type: "object", properties: { name: { type: "string" }, area: { type: "string" } } },
        handler: async (args) => {
          const a = byNameForRun(str(args.name));
          if (!a) return tell(`No agent named "${str(args.name)}".`);
          const area = parseArea(str(args.area));
          if (!area) return ask(`Access to what? One of: ${AREA_CHOICES}.`, AREA_CHOICES.split(", "));
          const names = [...registeredToolNames()];
          const apply = (): Outcome => {
            const c = kind === "grant" ? grantAreaChange(a, area, names) : revokeAreaChange(a, area, names);
            setAppTags(a.id, c.appTags);
            setToolGrants(a.id, c.toolGrants);
            remintActGrants(a.id);
            const boxNote = c.fromApps ? ", toolbox set from its apps" : "";
            if (kind === "revoke") return tell(`removed ${area.label} access from agent ${a.name} (${c.changed.length} tools removed${boxNote})`);
            const b = agentById(a.id)!;
            const f = permissionRow(b, [], names).findings.find((x) => x.code === "area-not-connected");
            return tell(`gave ${area.label} access to agent ${a.name} (${c.changed.length} tools added${boxNote})${f ? ` — but ${a.name} ${f.detail}${f.fix ? ` (fix: ${f.fix.label})` : ""}` : ""}`);
          };
          if (kind === "revoke") return apply();
          const added = grantAreaChange(a, area, names).changed;
          const risky = added.filter(isIrreversibleTool);
          return confirm(
            "agent.grant_access",
            `Give agent "${a.name}" ${area.label} access (${added.length} tools${risky.length ? `; irreversible: ${risky.join(", ")}` : ""}).`,
            { name: a.name, area: area.id },
            apply,
          );
        },
      }),
    ),
    {
      id: "agent.check_permissions",
      surface: "*",
      label: "Check agent permissions",
      description: "Tells what an agent may reach, or the full permission audit.",
      examples: ["check agent permissions", "does mailer have email access", "what can my agents reach"],
      flow: "out",
      patterns: [
        /^check\s+(?:agent\s+)?permissions$/i,
        { pattern: /^does\s+(?:agent\s+)?([\w-]+)\s+have\s+(.+?)\s+access\??$/i, extract: (m) => ({ name: m[1] ?? "", area: m[2] ?? "" }) },
        { pattern: /^check\s+(?:the\s+)?permissions\s+of\s+(?:agent\s+)?([\w-]+)$/i, extract: (m) => ({ name: m[1] ?? "" }) },
      ],
      inputSchema: { type: "object", properties: { name: { type: "string" }, area: { type: "string" } } },
      handler: (args) => {
        const name = str(args.name);
        if (!name) {
          hooks.openPermissions();
          return tell(auditPermissions());
        }
        const a = byNameForRun(name);
        if (!a) return tell(`No agent named "${name}".`);
        const area = str(args.area) ? parseArea(str(args.area)) : null;
        const head = area ? (a.appTags?.includes(area.tag) ? `Yes — ${a.name} has ${area.label} access.\n` : `No — ${a.name} does not have ${area.label} access.\n`) : "";
        return tell(head + agentRowText(a));
      },
    },
  ];
}
