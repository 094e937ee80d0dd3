// What a named agent may reach: the app areas it is pinned to and the tools in
// its toolbox. The suggestion of a least-privilege toolbox, grant and revoke of
// an area, and the permission rows with their findings and fixes.

import { familyOf, homeItems, NOTIFY_TOOL, TOOL_RENAMES } from "../agent/tools/families";
import type { ActGrant } from "../agent/tools/types";
import type { Surface } from "../connections";
import type { Agent } from "./store";

export interface AppArea {
  id: string;
  tag: string;
  label: string;
  names: readonly string[];
  surfaces: readonly string[];
}

export const APP_AREAS: readonly AppArea[] = [
  { id: "email", tag: "email", label: "Email", names: ["email", "emails", "mail", "gmail", "inbox", "mailbox"], surfaces: ["google-mail", "email"] },
  { id: "calendar", tag: "calendar", label: "Calendar", names: ["calendar", "calendars", "events"], surfaces: ["google-calendar"] },
  { id: "doc", tag: "doc", label: "Docs", names: ["doc", "docs", "document", "documents"], surfaces: [] },
  { id: "sheet", tag: "sheet", label: "Sheets", names: ["sheet", "sheets", "spreadsheet", "spreadsheets"], surfaces: [] },
  { id: "slides", tag: "slides", label: "Slides", names: ["slides", "slide", "deck", "decks", "presentation", "presentations"], surfaces: [] },
  { id: "photos", tag: "photos", label: "Photos", names: ["photos", "photo", "pictures", "images"], surfaces: [] },
  { id: "files", tag: "stacks", label: "Files", names: ["files", "file", "stacks", "stack", "folders"], surfaces: [] },
];

export const AREA_CHOICES = APP_AREAS.map((a) => a.id).join(", ");

/** The area a word names: its id, tag or a name, after "the"/"my"/… and before " access". */
export function parseArea(text: string): AppArea | null {
  const w = text
    .trim()
    .toLowerCase()
    .replace(/^(the|my|its|his|her|their)\s+/, "")
    .replace(/\s+access$/, "");
  return APP_AREAS.find((a) => a.id === w || a.tag === w || a.names.includes(w)) ?? null;
}

export const areasOf = (agent: Pick<Agent, "appTags">) => APP_AREAS.filter((a) => agent.appTags?.includes(a.tag));

const DOC_EXTRAS = ["agent_tools_pack_create_headless", "agent_tools_workspace_list_both"];

/**
 * The registry tools an area serves: every tool of its surface's home
 * families, and two extras for docs. The canvas reads several surfaces list
 * count by name, or every area would serve every canvas's tools.
 */
export function areaTools(area: AppArea, names: Iterable<string>): string[] {
  const home = homeItems([area.tag]);
  const families = new Set(home.families);
  for (const t of home.tools) if (t.startsWith("agent_tools_") && familyOf(t) !== "canvas") families.add(familyOf(t));
  const out: string[] = [];
  for (const n of names) if (families.has(familyOf(n)) || home.tools.has(n) || (area.id === "doc" && DOC_EXTRAS.includes(n))) out.push(n);
  return out;
}

const IRREVERSIBLE_PARTS = ["send_email_now", "_delete_", "_remove_", "workspace_delete", "system", "_grant_access_", "_revoke_access_", "_fix_permission_"];
export const isIrreversibleTool = (name: string) => IRREVERSIBLE_PARTS.some((p) => name.includes(p)) || name.endsWith("_cad_print_both") || name.endsWith("_cad_send_both");

export const renameTool = (name: string) => TOOL_RENAMES[name] ?? name;

export interface AccessChange {
  appTags: string[];
  toolGrants: string[] | undefined;
  changed: string[];
  fromApps: boolean;
}

export function grantAreaChange(agent: Pick<Agent, "appTags" | "toolGrants">, area: AppArea, names: readonly string[]): AccessChange {
  const appTags = [...new Set([...(agent.appTags ?? []), area.tag])];
  const fromApps = !agent.toolGrants;
  const base = agent.toolGrants ?? APP_AREAS.filter((a) => appTags.includes(a.tag)).flatMap((a) => areaTools(a, names));
  const toolbox = [...new Set([...base, ...areaTools(area, names)])];
  const had = new Set(agent.toolGrants ?? []);
  return { appTags, toolGrants: toolbox, changed: toolbox.filter((t) => !had.has(t)), fromApps };
}

/** Revoking an area keeps every tool another pinned area still serves. */
export function revokeAreaChange(agent: Pick<Agent, "appTags" | "toolGrants">, area: AppArea, names: readonly string[]): AccessChange {
  const appTags = (agent.appTags ?? []).filter((t) => t !== area.tag);
  const kept = new Set(APP_AREAS.filter((a) => appTags.includes(a.tag)).flatMap((a) => areaTools(a, names)));
  const gone = new Set(areaTools(area, names).filter((t) => !kept.has(t)));
  if (!agent.toolGrants) return { appTags, toolGrants: undefined, changed: [], fromApps: false };
  const changed = agent.toolGrants.filter((t) => gone.has(t));
  return { appTags, toolGrants: agent.toolGrants.filter((t) => !gone.has(t)), changed, fromApps: false };
}

// ---- suggesting a toolbox from instructions

interface Signal {
  re: RegExp;
  reason: string;
  tools: (names: readonly string[]) => string[];
  area?: string;
}

const exact = (...list: string[]) => (names: readonly string[]) => list.filter((n) => names.includes(n));
const where = (f: (n: string) => boolean) => (names: readonly string[]) => names.filter(f);

const SIGNALS: readonly Signal[] = [
  {
    re: /\binbox\b|\bread\s+(my\s+)?mails?\b|\bfrom\s+my\s+mail\b|\bcheck\s+mail\b|\bemails?\s+(from|about|in)\b|\b(my|the|their|our|these|those|new|unread|latest|recent|incoming)\s+(\w+\s+){0,3}e-?mails\b|\b(summary|digest|overview|report)\s+((of|on)\s+)?(\w+\s+){0,4}e-?mails\b/i,
    reason: "reads the inbox",
    tools: where((n) => /^agent_tools_email_inbox_(search|fetch|get_thread)/.test(n)),
    area: "email",
  },
  { re: /\battach(ments?|ed)\b|\binvoices?\b|\breceipts?\b/i, reason: "reads mail attachments", tools: exact("agent_tools_email_attachment_read_both"), area: "email" },
  {
    re: /\be-?mails?\s+(me|it|the|a|this|that|them|us)\b|\bsends?\s+(me\s+)?((a|an|the)\s+)?e-?mails?\b|\bsends?\s+(it|this|that|them)\b[^.]*?\b(by|via)\s+(e-?)?mail\b|\bmails?\s+(me|it|them|us)\b/i,
    reason: "sends email (explicitly instructed)",
    tools: exact("agent_tools_email_send_email_now_headless"),
    area: "email",
  },
  {
    re: /\bnews\b|\bweb\b|\bsearch\b|\bresearch\b|\blook\s+up\b|\bfind\s+out\b|\barticles\b|\binformation\b|\blatest\b/i,
    reason: "researches the web",
    tools: where((n) => /^agent_tools_web_(search|fetch|read)/.test(n)),
  },
  { re: /\bnotify\b|\bremind\b|\balert\b|\bping\b|\btell\s+me\b|\breport\b|\bshow\s+me\b|\bsummar/i, reason: "notifies with results", tools: exact(NOTIFY_TOOL) },
  {
    re: /\bdoc\b|\bdocument\b|\breport\b|\bwrite-up\b|\bpdf\b|\bmemo\b|\bbrief\b/i,
    reason: "creates documents",
    tools: (names) => [
      ...exact("agent_tools_pack_create_headless", "agent_tools_mutate_append_to_doc_both")(names),
      ...names.filter((n) => /^agent_tools_doc_(get_document_outline|list_documents)/.test(n)),
    ],
    area: "doc",
  },
  { re: /\bpdf\b|\bexport\b/i, reason: "exports files", tools: exact("agent_tools_doc_export_both") },
  {
    re: /\bcalendar\b|\bmeeting\b|\bschedule\s+a\b|\bfree\s+slots?\b|\bappointment\b/i,
    reason: "works with the calendar",
    tools: where((n) => /^agent_tools_calendar_(find_free_slots|create_calendar_event|list_events)/.test(n)),
    area: "calendar",
  },
  { re: /\bcorpus\b|\bknowledge\s+base\b|\bmy\s+(files|docs|documents)\b|\bgrounded\b/i, reason: "queries its corpus", tools: where((n) => n.startsWith("agent_tools_corpus_")) },
  {
    re: /\bwatch\b|\bmonitor\b|\btrack\b|\bde-?dup\b|\bdon'?t\s+(re)?(notify|repeat)\b|\bremember\s+(what|which)\b/i,
    reason: "keeps watch state between runs",
    tools: where((n) => familyOf(n) === "agentmemory" || familyOf(n) === "memory"),
  },
  {
    re: /\b(call|delegate\s+to|ask)\s+((the|an|another)\s+)?agent\b/i,
    reason: "delegates to other agents (explicitly instructed)",
    tools: exact("agent_tools_agent_call_agent_headless", "agent_tools_agent_list_callable_agents_both"),
  },
];

export interface ToolboxSuggestion {
  toolGrants: string[];
  appTags: string[];
  tools: Array<{ name: string; reason: string }>;
}

export function suggestToolbox(instructions: string, names: readonly string[], areas: readonly string[] = []): ToolboxSuggestion {
  const tags = new Set(areas);
  const tools: Array<{ name: string; reason: string }> = [];
  const seen = new Set<string>();
  const add = (name: string, reason: string) => {
    if (!seen.has(name)) {
      seen.add(name);
      tools.push({ name, reason });
    }
  };
  for (const s of SIGNALS) {
    if (!s.re.test(instructions)) continue;
    if (s.area) tags.add(APP_AREAS.find((a) => a.id === s.area)!.tag);
    for (const t of s.tools(names)) add(t, s.reason);
  }
  for (const tag of tags)
    for (const n of names)
      if (n.startsWith(`agent_tools_canvas_context_${tag}_`) && /_get|_read|_list/.test(n) && n.endsWith("_both")) add(n, `pinned to ${tag} — reads that canvas`);
  if (!tools.length) add(NOTIFY_TOOL, "default: notify-only (no capability signals matched)");
  return { toolGrants: tools.map((t) => t.name), appTags: [...tags], tools };
}

// ---- permission rows

export interface Finding {
  code: string;
  severity: "blocked" | "attention" | "info";
  detail: string;
  fix?: { id: string; label: string };
}

export interface PermissionRow {
  id: string;
  name: string;
  areas: string[];
  toolbox: { size: number; risky: string[] } | null;
  grants: ActGrant[] | undefined;
  callable: boolean;
  state: string;
  findings: Finding[];
}

export interface IntegrationRow {
  id: string;
  label: string;
  readiness: string;
  state: string;
  detail: string;
  optional: boolean;
  fix?: { id: string; label: string };
}

export function integrationRows(surfaces: readonly Surface[]): IntegrationRow[] {
  return surfaces.map((s) => {
    const action = s.actions.find((a) => a.kind === "primary") ?? s.actions[0];
    return {
      id: s.id,
      label: s.label,
      readiness: s.readiness,
      state: s.state,
      detail: s.detail,
      optional: !!s.optional,
      fix: s.readiness === "ready" || !action ? undefined : { id: action.id, label: action.label },
    };
  });
}

const SEVERITY_ORDER = { blocked: 0, attention: 1, info: 2 } as const;
const blanks = (s: string) => s.replace(/-/g, " ");

export function permissionRow(agent: Agent, integrations: readonly IntegrationRow[], names: readonly string[]): PermissionRow {
  const areas = areasOf(agent);
  const box = agent.toolGrants;
  const risky = (box ?? []).filter(isIrreversibleTool);
  const f: Finding[] = [];
  if (!box) f.push({ code: "no-toolbox", severity: "blocked", detail: "has no toolbox, so it is quarantined until one is set", fix: { id: "set-toolbox-from-apps", label: "Set toolbox from its apps" } });
  if (agent.state === "quarantined")
    f.push({ code: "quarantined", severity: "blocked", detail: "is quarantined" + (agent.stateReason ? ` — ${agent.stateReason}` : ""), fix: { id: "open-agents", label: "Open Agents" } });
  if (agent.state === "paused") f.push({ code: "paused", severity: "attention", detail: "is paused; it will not run until resumed", fix: { id: "open-agents", label: "Open Agents" } });
  for (const area of areas) {
    const rows = integrations.filter((r) => area.surfaces.includes(r.id));
    if (rows.length && !rows.some((r) => r.readiness === "ready")) {
      const r = rows[0];
      f.push({ code: "area-not-connected", severity: "blocked", detail: `has ${area.label} access but ${r.label} is ${blanks(r.state)} — ${r.detail}`, fix: r.fix });
    }
  }
  if (box) {
    for (const area of areas) {
      const tools = areaTools(area, names);
      if (tools.length && !tools.some((t) => box.includes(t)))
        f.push({ code: "tag-without-tools", severity: "attention", detail: `is pinned to ${area.label} but its toolbox holds none of the ${area.label} tools`, fix: { id: "set-toolbox-from-apps", label: `Add the ${area.label} tools` } });
    }
    for (const area of APP_AREAS.filter((a) => !areas.includes(a))) {
      if (areaTools(area, names).some((t) => box.includes(t)))
        f.push({ code: "tools-without-tag", severity: "info", detail: `holds ${area.label} tools without the ${area.label} app pin, so they are served cold`, fix: { id: "open-agents", label: `Pin ${area.label}` } });
    }
    if (risky.length) f.push({ code: "risky-tools", severity: "info", detail: `can use ${risky.length} irreversible tool(s): ${risky.map((t) => t.replace(/^agent_tools_/, "")).join(", ")}` });
  }
  f.sort((a, b) => SEVERITY_ORDER[a.severity] - SEVERITY_ORDER[b.severity]);
  return {
    id: agent.id,
    name: agent.name,
    areas: areas.map((a) => a.label),
    toolbox: box ? { size: box.length, risky } : null,
    grants: agent.grants,
    callable: !!agent.callable,
    state: agent.state ?? "runnable",
    findings: f,
  };
}

export function grantLine(g: ActGrant): string {
  const verb = g.capability === "send" ? "email" : g.capability;
  const scope = g.scope.length ? g.scope.join(", ") : "anyone";
  const parts = [g.perActCap != null ? `${g.perActCap} per act` : "", g.cumulativeCap != null ? `${g.cumulativeCap} per ${g.period ?? "run"}` : ""].filter(Boolean);
  return `  - grant: may ${verb} ${scope} without asking${parts.length ? ` (${parts.join(", ")})` : ""}`;
}

export function rowText(r: PermissionRow): string {
  const toolbox = r.toolbox ? `${r.toolbox.size} tools${r.toolbox.risky.length ? ` (${r.toolbox.risky.length} irreversible)` : ""}` : "no toolbox (quarantined)";
  const lines = [`${r.name}: ${r.areas.length ? r.areas.join(", ") : "no apps pinned"}; toolbox ${toolbox}; ${r.callable ? "callable by other agents" : "not callable"}; ${r.state}.`];
  if (!r.grants) lines.push("  - grants: not yet minted — set on its next run from its instructions");
  else if (!r.grants.length) lines.push("  - grants: none — every irreversible act (a send, a delete) is denied on a background run until its instructions say who");
  else for (const g of r.grants) lines.push(grantLine(g));
  for (const f of r.findings) lines.push(`  - [${f.severity}] ${r.name} ${f.detail}${f.fix ? ` → fix: ${f.fix.id} (${f.fix.label})` : ""}`);
  return lines.join("\n");
}

export function integrationsText(rows: readonly IntegrationRow[]): string {
  const open = rows.filter((r) => r.readiness !== "ready");
  if (!open.length) return "All integrations are ready.";
  return open
    .map((r) => `  - ${r.label}: ${blanks(r.state)} — ${r.detail}${r.fix ? ` → fix: ${r.fix.id} (${r.fix.label})` : ""}${r.optional ? " (optional)" : ""}`)
    .join("\n");
}
