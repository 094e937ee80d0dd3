// The names every tool goes by: which family each belongs to, the renames an
// older toolbox may still carry, the lane each serves when it does not say,
// and which families a turn aimed at a surface receives in full.

const fam = (family: string, verbs: readonly string[]) => verbs.map((v) => `agent_tools_${family}_${v}`);
const ctx = (verbs: readonly string[]) => verbs.map((v) => `agent_tools_canvas_context_${v}`);

const CAD_VERBS = [
  "add", "analyze", "boolean", "edit_brep", "generate", "list_shapes", "print", "printer_status", "repair", "select", "send", "set_color", "slice", "transform",
];

/** Every tool name the runtime knows, by family. */
export const TOOL_FAMILIES: Readonly<Record<string, readonly string[]>> = {
  agent: fam("agent", [
    "call_agent_headless", "check_permissions_both", "create_agent_headed", "delete_agent_headed", "doc_create_deck_headless", "doc_create_sheet_headless",
    "fix_permission_headed", "grant_access_headed", "list_agents_both", "list_callable_agents_both", "revoke_access_headed", "set_agent_callable_headed",
    "update_agent_both",
  ]),
  agentmemory: fam("agentmemory", ["delete_headless", "get_headless", "list_headless", "set_headless"]),
  app: fam("app", ["run_action_headed"]),
  artifact: fam("artifact", [
    "append_both", "create_both", "find_both", "generate_image_both", "import_site_both", "inspect_both", "media_both", "outline_both", "plan_both", "read_both",
    "rewrite_both", "search_both", "update_both",
  ]),
  browser: [...fam("browser", ["navigate_headed"]), "browser_eval"],
  cad: fam("cad", CAD_VERBS.map((v) => `${v}_both`)),
  calendar: fam("calendar", [
    "add_events_headless", "create_calendar_event_headless", "find_free_slots_both", "import_ics_headless", "list_events_both", "remove_events_interactive",
    "restore_events_interactive", "search_events_both", "update_event_interactive",
  ]),
  canvas: [
    "canvas_get_overview", "canvas_get_selection", "canvas_read_all", "canvas_read_at", "canvas_search", "canvas_vision",
    ...ctx([
      "canvas_clear_both", "canvas_redo_both", "canvas_undo_both", "doc_apply_template_both", "doc_check_template_both", "doc_embed_control_both",
      "doc_generate_image_headed", "doc_get_outline_both", "doc_get_section_both", "doc_template_describe_both", "doc_template_list_both", "photos_get_both",
      "photos_group_by_both", "photos_live_numbers_both", "photos_number_page_both", "photos_search_both", "photos_search_text_both", "photos_select_both",
      "photos_show_both", "sheet_clear_both", "sheet_clear_range_both", "sheet_define_function_both", "sheet_delete_cols_both", "sheet_delete_rows_both",
      "sheet_get_formula_both", "sheet_get_range_both", "sheet_list_functions_both", "sheet_set_data_both", "sheet_set_format_both", "sheet_switch_tab_headed",
      "slides_add_slide_both", "slides_clear_deck_both", "slides_delete_slide_both", "slides_get_deck_outline_both", "slides_get_slide_both",
      "slides_list_images_both",
    ]),
  ],
  connections: fam("connections", ["status_both"]),
  corpus: fam("corpus", ["list_my_corpus_files_both", "query_my_corpus_both"]),
  diagnostics: fam("diagnostics", ["query_both"]),
  doc: [
    ...fam("doc", [
      "append_headless", "edit_document_both", "export_both", "get_document_outline_both", "get_document_section_both", "import_both", "list_context_files_both",
      "list_documents_both", "list_files_both", "list_images_both", "read_context_file_both", "read_file_both", "read_full_document_both", "run_get_both",
      "runs_list_both", "search_doc_both", "write_context_file_both",
    ]),
    "agent_tools_doc_write",
  ],
  email: fam("email", [
    "attachment_read_both", "edit_draft_headed", "inbox_fetch_both", "inbox_get_thread_headed", "inbox_list_folders_headed", "inbox_search_both",
    "send_email_headed", "send_email_now_headless",
  ]),
  file: fam("file", [
    "create_folder_both", "describe_image_both", "list_both", "move_both", "read_both", "rename_both", "scan_cleanup_both", "set_view_both",
    "system_cache_list_both", "system_cache_trash_both", "tag_both", "trash_both",
  ]),
  insights: fam("insights", ["render_insights_layout_both"]),
  mcp: fam("mcp", ["apps_install", "apps_list_installed", "apps_open", "apps_pin", "apps_run", "apps_search", "apps_uninstall", "apps_unpin"]),
  memory: fam("memory", ["forget_headed", "list_memory_headed", "recall_headed", "remember_headed"]),
  quorin: fam("quorin", ["record_correction_both"]),
  morphview: fam("morphview", ["render_headed"]),
  mutate: fam("mutate", ["append_to_doc_both", "delete_document_both", "embed_artifact_both", "insert_table_both"]),
  nav: fam("nav", ["hydrate_app_both", "switch_canvas_headed"]),
  notes: fam("notes", ["append_both", "delete_list_interactive", "edit_interactive", "list_both", "remove_interactive", "set_done_both"]),
  notification: fam("notification", [
    "copy_notification_to_doc_headed", "email_notification_headed", "list_notifications_both", "print_notification_headed",
  ]),
  output: fam("output", ["ask_user", "notify_both"]),
  overlay: fam("overlay", ["resize_interactive"]),
  pack: fam("pack", ["create_headless", "delete_headless", "duplicate_headless", "move_headless", "open_headless", "rename_headless", "reorder_headless"]),
  photos: fam("photos", [
    "edit_interactive", "face_search_interactive", "find_duplicates_both", "ocr_scan_interactive", "ocr_search_both", "people_list_both",
    "people_merge_interactive", "people_together_interactive", "person_rename_interactive", "trash_duplicates_interactive",
  ]),
  project: [
    "project_artifact_write", "project_cancel", "project_create", "project_edit", "project_export", "project_list", "project_outline_edit", "project_read",
    "project_replan", "project_research", "project_search", "project_set",
  ],
  runs: fam("runs", ["receipts_both"]),
  schedule: fam("schedule", ["create_headed"]),
  service: fam("service", ["call_both", "list_services_both", "upload_both"]),
  sheet: [
    ...fam("sheet", ["clear_range_both", "delete_cols_both", "delete_rows_both", "insert_cols_both", "insert_rows_both", "set_cells_both"]),
    "sheet_highlight_cells",
  ],
  slides: fam("slides", [
    "add_slides_to_deck_headed", "append_slide_both", "create_slide_deck_headed", "delete_slide_both", "edit_deck_both", "set_deck_style_both",
    "set_slide_both", "shrink_to_fit_headed", "slide_capacity_headed",
  ]),
  trail: fam("trail", ["recent_both"]),
  verification: ["verification_report"],
  web: fam("web", ["search_both"]),
  websearch: fam("websearch", ["backend_set_headed", "backends_both"]),
  workspace: fam("workspace", ["current_both", "delete_headless", "list_both", "new_headless", "open_headless", "rename_headless"]),
  zanu: fam("zanu", ["local_model_install", "local_model_remove", "local_model_search", "local_model_status", "local_model_use", "local_telemetry"]),
};

/** All known names, each once. */
export const KNOWN_TOOL_NAMES: readonly string[] = Object.values(TOOL_FAMILIES).flat();

export const WRITE_DOOR = "agent_tools_doc_write";
export const FAMILY_LOADER = "agent_tools_nav_hydrate_app_both";
export const SWITCH_CANVAS = "agent_tools_nav_switch_canvas_headed";
export const ASK_TOOL = "agent_tools_output_ask_user";
export const NOTIFY_TOOL = "agent_tools_output_notify_both";
export const INSIGHTS_TOOL = "agent_tools_insights_render_insights_layout_both";

/** The family a name belongs to, from the name alone. */
export function familyOf(name: string): string {
  const mcp = name.indexOf("__");
  if (mcp > 0) return `mcp:${name.slice(0, mcp)}`;
  if (name.startsWith("agent_tools_")) return name.slice("agent_tools_".length).split("_")[0] ?? name;
  return name.split("_")[0] ?? name;
}

// ---- renames an agent's saved toolbox may still carry

export const TOOL_RENAMES: Readonly<Record<string, string>> = {
  agent_tools_model_search: "agent_tools_zanu_local_model_search",
  agent_tools_model_install: "agent_tools_zanu_local_model_install",
  agent_tools_model_remove: "agent_tools_zanu_local_model_remove",
  ...Object.fromEntries(
    ["list_shapes", "analyze", "set_color", "select", "transform", "generate", "edit_brep", "add", "boolean", "printer_status", "repair", "slice", "send", "print"].map(
      (v) => [`cad_${v}`, `agent_tools_cad_${v}_both`],
    ),
  ),
};

/** Follows renames in chains (a loop stops where it would repeat). */
export function renamedTool(name: string): string {
  let at = name;
  const seen = new Set([at]);
  while (TOOL_RENAMES[at] && !seen.has(TOOL_RENAMES[at]!)) {
    at = TOOL_RENAMES[at]!;
    seen.add(at);
  }
  return at;
}

/** A saved toolbox against the registered names: valid ones, unknown ones, and what was renamed. */
export function resolveToolboxNames(
  names: readonly string[],
  registered: ReadonlySet<string>,
): { valid: string[]; unknown: string[]; renamed: { from: string; to: string }[] } {
  const valid: string[] = [];
  const unknown: string[] = [];
  const renamed: { from: string; to: string }[] = [];
  for (const n of names) {
    const to = renamedTool(n);
    if (to !== n && registered.has(to)) {
      renamed.push({ from: n, to });
      if (!valid.includes(to)) valid.push(to);
    } else if (registered.has(n)) {
      if (!valid.includes(n)) valid.push(n);
    } else unknown.push(n);
  }
  return { valid, unknown, renamed };
}

// ---- lanes

export type ToolMode = "both" | "interactive" | "autonomous";
export type RunContext = "interactive" | "autonomous";

const BOTH_BY_DEFAULT = new Set<string>([
  // reads of documents, mail, corpus, services, agents, notifications, photos, files
  ...fam("doc", [
    "get_document_outline_both", "get_document_section_both", "list_context_files_both", "list_documents_both", "list_files_both", "list_images_both",
    "read_context_file_both", "read_file_both", "read_full_document_both", "run_get_both", "runs_list_both", "search_doc_both",
  ]),
  ...fam("email", ["attachment_read_both", "inbox_fetch_both", "inbox_search_both"]),
  ...TOOL_FAMILIES.corpus!,
  ...fam("service", ["list_services_both", "call_both"]),
  ...fam("agent", ["check_permissions_both", "list_agents_both", "list_callable_agents_both"]),
  ...fam("notification", ["list_notifications_both"]),
  ...fam("photos", ["find_duplicates_both", "ocr_search_both", "people_list_both"]),
  ...fam("file", ["list_both", "read_both", "describe_image_both", "system_cache_list_both"]),
  // the canvas context, its reads and cell writes
  ...TOOL_FAMILIES.canvas!.filter((n) => !n.endsWith("_headed")),
  // workspaces and packs, sheet and slide writes, and the headless writers
  ...TOOL_FAMILIES.workspace!,
  ...TOOL_FAMILIES.pack!,
  ...TOOL_FAMILIES.sheet!.filter((n) => n.endsWith("_both")),
  ...fam("slides", ["append_slide_both", "delete_slide_both", "edit_deck_both", "set_deck_style_both", "set_slide_both"]),
  ...fam("mutate", ["append_to_doc_both", "insert_table_both"]),
  "agent_tools_doc_export_both",
  NOTIFY_TOOL,
  "agent_tools_quorin_record_correction_both",
  INSIGHTS_TOOL,
  // what a background agent's suggested toolbox relies on (watch state, calendar, the web)
  ...TOOL_FAMILIES.agentmemory!,
  ...fam("agent", ["doc_create_deck_headless", "doc_create_sheet_headless"]),
  ...fam("calendar", ["add_events_headless", "create_calendar_event_headless", "import_ics_headless", "find_free_slots_both", "list_events_both", "search_events_both"]),
  "agent_tools_web_search_both",
  "agent_tools_connections_status_both",
  "agent_tools_runs_receipts_both",
]);

const AUTONOMOUS_BY_DEFAULT = new Set(["agent_tools_email_send_email_now_headless", "agent_tools_doc_append_headless", "agent_tools_agent_call_agent_headless"]);

/** A tool's lane: its declared mode, else the default table, else interactive. */
export function effectiveToolMode(def: { name: string; mode?: ToolMode }): ToolMode {
  if (def.mode) return def.mode;
  if (AUTONOMOUS_BY_DEFAULT.has(def.name)) return "autonomous";
  if (BOTH_BY_DEFAULT.has(def.name)) return "both";
  return "interactive";
}

export function toolAllowedInContext(def: { name: string; mode?: ToolMode }, context: RunContext): boolean {
  const mode = effectiveToolMode(def);
  return mode === "both" || mode === context;
}

export function isSystemTierTool(def: { tier?: string }): boolean {
  return def.tier === "system";
}

export function toolAllowedForTier(def: { tier?: string }, systemAgent: boolean): boolean {
  return !isSystemTierTool(def) || systemAgent;
}

/** No grants: everything; else only the granted names (renames followed). */
export function toolAllowedByGrants(name: string, grants: readonly string[] | null | undefined): boolean {
  if (!grants) return true;
  return grants.some((g) => g === name || renamedTool(g) === name);
}

// ---- home families and the always-hot set

/** An item of a home list: a family as "family:<name>", else a tool name. */
const F = (family: string) => `family:${family}`;

const DEFAULT_HOME = [
  ...TOOL_FAMILIES.workspace!,
  ...TOOL_FAMILIES.pack!,
  "agent_tools_agent_list_agents_both",
  "agent_tools_agent_create_agent_headed",
  "agent_tools_agent_delete_agent_headed",
  F("zanu"),
];
const CANVAS_READS = ["canvas_vision", "canvas_get_overview", "canvas_get_selection", "canvas_read_all"];

export const HOME_FAMILIES: Readonly<Record<string, readonly string[]>> = {
  home: DEFAULT_HOME,
  unknown: DEFAULT_HOME,
  settings: [F("zanu")],
  notes: fam("notes", ["list_both", "append_both", "set_done_both", "edit_interactive"]),
  atlas: [
    ...fam("workspace", ["open_headless", "list_both", "delete_headless"]),
    ...fam("pack", ["open_headless", "delete_headless"]),
    "agent_tools_workspace_list_both",
    ...fam("doc", ["list_documents_both", "read_full_document_both"]),
  ],
  doc: [
    ...CANVAS_READS,
    ...fam("doc", ["read_full_document_both", "get_document_outline_both", "get_document_section_both", "list_documents_both"]),
    "agent_tools_mutate_append_to_doc_both",
    "agent_tools_doc_edit_document_both",
    WRITE_DOOR,
  ],
  sheet: [
    ...CANVAS_READS,
    ...ctx(["sheet_get_range_both", "sheet_set_data_both", "sheet_set_format_both", "sheet_switch_tab_headed"]),
    "agent_tools_sheet_set_cells_both",
  ],
  slides: [F("slides"), ...CANVAS_READS, ...ctx(["slides_get_deck_outline_both", "slides_get_slide_both"])],
  email: [
    ...fam("email", ["inbox_search_both", "inbox_fetch_both", "inbox_get_thread_headed", "send_email_headed", "attachment_read_both"]),
    "agent_tools_trail_recent_both",
  ],
  browser: [F("browser"), F("web")],
  calendar: fam("calendar", [
    "list_events_both", "search_events_both", "find_free_slots_both", "create_calendar_event_headless", "update_event_interactive", "remove_events_interactive",
  ]),
  photos: ["canvas_vision", ...fam("photos", ["people_list_both", "find_duplicates_both", "ocr_search_both"]), ...ctx(["photos_search_both", "photos_show_both"])],
  stacks: fam("file", ["list_both", "read_both", "create_folder_both", "rename_both", "trash_both", "move_both"]),
  apps: fam("mcp", ["apps_search", "apps_install", "apps_list_installed", "apps_open", "apps_run", "apps_uninstall"]),
  agent: fam("agent", ["list_agents_both", "create_agent_headed", "update_agent_both", "delete_agent_headed", "check_permissions_both", "grant_access_headed"]),
  project: [
    ...["project_create", "project_list", "project_read", "project_search", "project_edit", "project_export"],
    ...fam("file", ["list_both", "read_both"]),
    ...fam("doc", ["read_full_document_both", "list_documents_both"]),
  ],
  projects: [],
  artifact: [F("artifact"), "canvas_vision", "canvas_get_overview"],
  playground: [],
  cad: [F("cad")],
};
// Aliases share their list.
(HOME_FAMILIES as Record<string, readonly string[]>).projects = HOME_FAMILIES.project!;
(HOME_FAMILIES as Record<string, readonly string[]>).playground = HOME_FAMILIES.artifact!;

export const ALL_HOT = "ALL_HOT";

export const ALWAYS_HOT_FAMILIES = ["output", "memory", "agentmemory"];
export const ALWAYS_HOT_TOOLS = [
  "agent_tools_pack_create_headless",
  "agent_tools_artifact_plan_both",
  "agent_tools_agent_doc_create_sheet_headless",
  "agent_tools_agent_doc_create_deck_headless",
  "agent_tools_workspace_new_headless",
  NOTIFY_TOOL,
  "agent_tools_connections_status_both",
  FAMILY_LOADER,
];

/** Whether a tool is hot for a set of home surfaces (a tag list; empty → the default list). */
export function homeItems(surfaces: readonly string[]): { all: boolean; families: Set<string>; tools: Set<string> } {
  const families = new Set<string>();
  const tools = new Set<string>();
  const list = surfaces.length ? surfaces : ["home"];
  let all = false;
  for (const s of list) {
    if (s === ALL_HOT) all = true;
    for (const item of HOME_FAMILIES[s] ?? HOME_FAMILIES.unknown!) {
      if (item.startsWith("family:")) families.add(item.slice("family:".length));
      else tools.add(item);
    }
  }
  return { all, families, tools };
}
