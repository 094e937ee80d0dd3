// The two agents every installation starts with, seeded once. An agent of
// the same name is brought up to date instead (and un-quarantined); a seeded
// agent the user deleted stays deleted.

import { localGet, localSet } from "../core/storage/local";
import { byName, createAgent, setAgentState, setAppTags, setToolGrants, updateInstructions, type AgentDraft } from "./store";

export const SEED_MARKER = "halm.agents.seeded.v10";

export const SEEDED_AGENTS: readonly AgentDraft[] = [
  {
    name: "schedule-meeting",
    appTags: ["email"],
    toolGrants: [
      "agent_tools_email_inbox_get_thread_headed",
      "agent_tools_calendar_find_free_slots_both",
      "agent_tools_calendar_create_calendar_event_headless",
      "agent_tools_email_send_email_headed",
    ],
    instructions: [
      "Read the active email thread (the run prompt carries its uid=…). If there is none, answer exactly: I need an active email thread open — click an email first.",
      "Find the meeting's topic, the participants, the duration (30 minutes when not stated) and any constraints.",
      "Get 3 free slots with the free-slots tool: within_days 7 when the thread says this week, 14 for the next two weeks.",
      "Optionally hold each slot as a tentative event; drop any slot whose hold reports a conflict.",
      'Open a compose draft replying to the thread with the three slots and the user\'s time zone; the subject starts with "Re: ".',
    ].join("\n"),
  },
  {
    name: "insights",
    appTags: ["doc", "sheet", "slides"],
    toolGrants: [
      "canvas_get_overview",
      "canvas_read_all",
      "agent_tools_canvas_context_sheet_get_range_both",
      "agent_tools_doc_get_document_outline_both",
      "agent_tools_canvas_context_slides_get_deck_outline_both",
      "agent_tools_insights_render_insights_layout_both",
    ],
    instructions: [
      "Make at most 3 reads: the canvas overview first, then the sheet range, the document outline or the deck outline; fall back once to reading the whole canvas.",
      "Then render exactly one chart with the insights layout tool and a one or two sentence caption.",
      "Pick the kind by the data's shape: bar, line, pie, kpi or table (bar and line at most 50 points, pie at most 20 slices, table at most 8 columns × 50 rows).",
    ].join("\n"),
  },
];

/** Seeds once per installation; answers whether it seeded now. */
export function seedAgents(): boolean {
  if (localGet(SEED_MARKER) === "1") return false;
  for (const d of SEEDED_AGENTS) {
    const existing = byName(d.name);
    if (existing) {
      updateInstructions(existing.id, d.instructions);
      setAppTags(existing.id, [...(d.appTags ?? [])]);
      setToolGrants(existing.id, [...(d.toolGrants ?? [])]);
      setAgentState(existing.id, "runnable");
    } else createAgent({ ...d, mode: "autonomous" });
  }
  localSet(SEED_MARKER, "1");
  return true;
}
