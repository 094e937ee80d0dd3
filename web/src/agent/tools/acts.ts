// What a tool call does to the world: its act kind, the class the approval
// gate looks at, how many acts it counts for, and whether its result counts
// as a success.

import { WRITE_DOOR } from "./families";

export type ActKind = "memory" | "delete" | "write" | "send" | "reply" | "save" | "schedule" | "meta" | "show" | "draft";
export type GateClass = "send" | "delete" | "reply";

const t = (family: string, verbs: readonly string[]) => verbs.map((v) => `agent_tools_${family}_${v}`);
const c = (verbs: readonly string[]) => verbs.map((v) => `agent_tools_canvas_context_${v}`);

// First matching rule wins, so the lists are checked in this order.
const KIND_RULES: readonly [ActKind, readonly string[]][] = [
  ["memory", ["agent_tools_memory_remember_headed"]],
  ["delete", ["agent_tools_memory_forget_headed"]],
  ["write", [WRITE_DOOR, "agent_tools_mutate_embed_artifact_both", "project_artifact_write", "project_edit", "project_set", "project_replan", ...c(["doc_embed_control_both"])]],
  ["send", t("email", ["send_email_now_headless", "send_email_headed"])],
  [
    "delete",
    [
      "agent_tools_workspace_delete_headless",
      "agent_tools_pack_delete_headless",
      "agent_tools_mutate_delete_document_both",
      "agent_tools_file_trash_both",
      "agent_tools_file_system_cache_trash_both",
      ...c(["canvas_clear_both", "sheet_clear_both", "sheet_clear_range_both", "slides_clear_deck_both", "sheet_delete_rows_both", "sheet_delete_cols_both", "slides_delete_slide_both"]),
      ...t("sheet", ["clear_range_both", "delete_rows_both", "delete_cols_both"]),
      "agent_tools_slides_delete_slide_both",
      "agent_tools_agent_delete_agent_headed",
      "agent_tools_calendar_remove_events_interactive",
      "agent_tools_photos_trash_duplicates_interactive",
      ...t("notes", ["remove_interactive", "delete_list_interactive"]),
    ],
  ],
  ["save", ["agent_tools_doc_export_both"]],
  [
    "schedule",
    [
      ...t("calendar", ["add_events_headless", "create_calendar_event_headless", "import_ics_headless", "update_event_interactive", "restore_events_interactive"]),
      "agent_tools_schedule_create_headed",
    ],
  ],
  ["meta", t("agent", ["create_agent_headed", "update_agent_both", "set_agent_callable_headed"])],
  ["show", ["agent_tools_morphview_render_headed", "agent_tools_insights_render_insights_layout_both"]],
  [
    "write",
    [
      ...t("pack", ["create_headless", "rename_headless", "open_headless", "reorder_headless", "move_headless", "duplicate_headless"]),
      ...t("workspace", ["new_headless", "open_headless", "rename_headless"]),
      "agent_tools_doc_append_headless",
      ...t("notes", ["append_both", "set_done_both"]),
      ...t("agent", ["doc_create_sheet_headless", "doc_create_deck_headless"]),
      ...t("artifact", ["create_both", "rewrite_both", "update_both", "append_both", "plan_both", "import_site_both"]),
      "agent_tools_doc_import_both",
      "agent_tools_doc_edit_document_both",
      ...t("mutate", ["append_to_doc_both", "insert_table_both"]),
      ...t("sheet", ["set_cells_both", "insert_rows_both", "insert_cols_both"]),
      "agent_tools_file_rename_both",
      ...t("photos", ["person_rename_interactive", "people_merge_interactive"]),
      ...t("slides", ["set_slide_both", "append_slide_both", "set_deck_style_both", "create_slide_deck_headed", "add_slides_to_deck_headed"]),
      "agent_tools_doc_write_context_file_both",
      ...c(["sheet_set_data_both", "sheet_set_format_both", "slides_add_slide_both", "doc_apply_template_both"]),
    ],
  ],
  ["send", ["agent_tools_service_upload_both"]],
];

const KIND_OF = new Map<string, ActKind>();
for (const [kind, names] of KIND_RULES) for (const n of names) if (!KIND_OF.has(n)) KIND_OF.set(n, kind);

/** Names the rules list, for checking them against the family table. */
export const CLASSIFIED_NAMES: readonly string[] = [...KIND_OF.keys()];

export const SERVICE_CALL = "agent_tools_service_call_both";
export const MCP_APP_RUN = "agent_tools_mcp_apps_run";

const SEND_VERBS = new Set(["send", "post", "comment", "upload"]);
const DELETE_VERBS = new Set(["delete", "remove", "archive"]);
const WRITE_VERBS = new Set(["create", "update", "write", "add", "insert", "set", "move", "transition", "assign", "merge", "close", "reopen"]);
const READ_VERBS = new Set(["get", "list", "search", "read", "find", "fetch", "describe", "show", "view", "count", "lookup", "browse", "preview", "inspect", "status"]);

export const isMcpToolName = (name: string) => name.indexOf("__") > 0;

/** The words of an MCP tool's own name, after any dotted namespace ("gmail__send_message" → ["send", "message"], "gh__issues__create" → ["create"]). */
function mcpWords(name: string): string[] {
  const tool = name.slice(name.lastIndexOf("__") + 2);
  return tool
    .replace(/([a-z0-9])([A-Z])/g, "$1_$2")
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .filter(Boolean);
}

/** The kind an MCP tool's first word names, or null when it names none. */
export function mcpVerbKind(name: string): ActKind | null {
  const first = mcpWords(name)[0] ?? "";
  if (SEND_VERBS.has(first)) return "send";
  if (first === "reply") return "reply";
  if (DELETE_VERBS.has(first)) return "delete";
  if (WRITE_VERBS.has(first)) return "write";
  return null;
}

/** Whether an MCP tool reads only: a read verb first and no write verb after it, or the server's read-only hint. */
export function mcpReadLike(name: string, readOnlyHint?: boolean): boolean {
  if (readOnlyHint === true) return true;
  const [first, ...rest] = mcpWords(name);
  if (!first || !READ_VERBS.has(first)) return false;
  return !rest.some((w) => WRITE_VERBS.has(w) || SEND_VERBS.has(w) || DELETE_VERBS.has(w) || w === "reply");
}

/** What the registry knows of an MCP tool's server: only a server the user trusts has its names believed. */
export interface McpTrust {
  trusted: boolean;
  readOnlyHint?: boolean;
}

/** A tool's act kind; an MCP tool of an untrusted server is unclassified. */
export function actKindOf(name: string, mcp?: McpTrust): ActKind | null {
  if (isMcpToolName(name)) return mcp?.trusted ? mcpVerbKind(name) : null;
  return KIND_OF.get(name) ?? null;
}

/** The HTTP method of a service call (GET when none is given). */
export function serviceMethod(input: Record<string, unknown>): string {
  const m = input.method;
  return typeof m === "string" && m.trim() ? m.trim().toUpperCase() : "GET";
}
const SAFE_METHODS = new Set(["GET", "HEAD", "OPTIONS"]);
export const isNonGetServiceCall = (name: string, input: Record<string, unknown>) => name === SERVICE_CALL && !SAFE_METHODS.has(serviceMethod(input));

/**
 * The class the approval gate and the consent card look at, or null when the
 * call is not gate-eligible. An MCP tool that does not read is held to the
 * gate whatever its server says: delete or reply when its verb says so, else send.
 */
export function gateClassOf(name: string, input: Record<string, unknown>, mcp?: McpTrust): GateClass | null {
  if (isMcpToolName(name)) {
    if (mcp?.trusted && mcpReadLike(name, mcp.readOnlyHint)) return null;
    const verb = mcpVerbKind(name);
    if (verb === "delete" || verb === "reply") return verb;
    return "send";
  }
  const kind = actKindOf(name);
  if (kind === "send" || kind === "delete" || kind === "reply") return kind;
  if (isNonGetServiceCall(name, input) || name === MCP_APP_RUN) return "send";
  return null;
}

const RECIPIENT_KEYS = ["to", "recipients", "recipient", "cc", "bcc"];

/** The recipient addresses a call names. */
export function recipientsOf(input: Record<string, unknown>): string[] {
  const out: string[] = [];
  for (const k of RECIPIENT_KEYS) {
    const v = input[k];
    const items = Array.isArray(v) ? v : v === undefined || v === null ? [] : [v];
    for (const item of items) {
      const text = typeof item === "string" ? item : item && typeof item === "object" && typeof (item as { email?: unknown }).email === "string" ? (item as { email: string }).email : "";
      for (const part of text.split(/[,;]/)) if (part.trim()) out.push(part.trim());
    }
  }
  return out;
}

/** The number of acts a call counts for: its recipients, at least 1. */
export const actCountOf = (input: Record<string, unknown>) => Math.max(1, recipientsOf(input).length);

/** The acts a successful call performed. */
export function actsPerformed(name: string, input: Record<string, unknown>, result: string, mcp?: McpTrust): string[] {
  const kind = actKindOf(name, mcp);
  const acts: string[] = [];
  if (kind === "send" && name === "agent_tools_email_send_email_headed" && !result.startsWith("Sent email")) return ["draft"];
  if (kind) acts.push(kind);
  if (kind === "send") acts.push("reply");
  if ((isNonGetServiceCall(name, input) || name === MCP_APP_RUN) && !acts.includes("send")) acts.push("send");
  return acts;
}

/** Whether a tool's result counts as a success across the runtime. */
export function isSuccessResult(result: string): boolean {
  const text = result.trim();
  if (!text || text.startsWith("(")) return false;
  if (/^(error|failed|failure)[:\s]/i.test(text)) return false;
  if (text.startsWith("{")) {
    const head = text.slice(0, 200);
    if (/"status"\s*:\s*"ok_with_overflow"/.test(head)) return true;
    if (/^\{\s*"(error|err)"\s*:/.test(text)) return false;
    if (/"ok"\s*:\s*false/.test(head)) return false;
  }
  return true;
}

// ---- declared effects and the policy the gate judges them by

export type EffectKind = "read" | "write" | "delete" | "network" | "spend" | "side_effect";
export type Reversibility = "free" | "undo_within_s" | "destructive";
export interface DeclaredEffect {
  kind: EffectKind;
  reversibility: Reversibility;
}

const DESTRUCTIVE_DELETES = [
  ...t("notes", ["remove_interactive", "delete_list_interactive"]),
  "agent_tools_workspace_delete_headless",
  "agent_tools_pack_delete_headless",
  "agent_tools_mutate_delete_document_both",
  ...t("sheet", ["delete_rows_both", "delete_cols_both"]),
  ...c(["sheet_delete_rows_both", "sheet_delete_cols_both"]),
  "agent_tools_slides_delete_slide_both",
  ...c(["slides_delete_slide_both"]),
  "agent_tools_file_trash_both",
  "agent_tools_file_system_cache_trash_both",
  "agent_tools_photos_trash_duplicates_interactive",
  "agent_tools_agent_delete_agent_headed",
];
const UNDOABLE_DELETES = [
  "agent_tools_sheet_clear_range_both",
  ...c(["sheet_clear_range_both", "sheet_clear_both", "canvas_clear_both", "slides_clear_deck_both"]),
  "agent_tools_calendar_remove_events_interactive",
  "agent_tools_memory_forget_headed",
];

/** The effects a tool declares, or null when it declares none (MCP tools, app runs). */
export function declaredEffects(name: string, input: Record<string, unknown>): DeclaredEffect[] | null {
  if (name === "agent_tools_email_send_email_now_headless" || name === "agent_tools_email_send_email_headed" || name === "agent_tools_service_upload_both")
    return [{ kind: "side_effect", reversibility: "destructive" }];
  if (DESTRUCTIVE_DELETES.includes(name)) return [{ kind: "delete", reversibility: "destructive" }];
  if (UNDOABLE_DELETES.includes(name)) return [{ kind: "delete", reversibility: "undo_within_s" }];
  if (isNonGetServiceCall(name, input)) return [{ kind: "side_effect", reversibility: "destructive" }];
  return null;
}

/** What one call may spend, and what the policy lets through in one session, without asking. */
export const SPEND_PER_CALL_USD = 0.5;
export const SPEND_PER_SESSION_USD = 5;

/**
 * Whether the policy wants the user asked before an effect happens. A spend
 * is judged with what the policy already let through this session.
 */
export function needsConfirmation(e: DeclaredEffect, spendUsd = 0, sessionSpentUsd = 0): boolean {
  switch (e.kind) {
    case "read":
      return false;
    case "write":
      return !(e.reversibility === "free" || e.reversibility === "undo_within_s");
    case "delete":
      return e.reversibility === "destructive" || !(e.reversibility === "free" || e.reversibility === "undo_within_s");
    case "side_effect":
      return e.reversibility !== "free";
    case "spend":
      return spendUsd > SPEND_PER_CALL_USD || sessionSpentUsd + spendUsd > SPEND_PER_SESSION_USD;
    default:
      return true;
  }
}

