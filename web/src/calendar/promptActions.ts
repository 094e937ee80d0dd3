// The calendar's actions for the intent router: what a prompt typed into the
// prompt bar runs ("schedule a meeting with sam tomorrow 3pm", "dentist
// friday 4pm", "what's on my calendar today", "week view"). The handlers are
// the functions of `calendarActions`; this file only says which prompts reach
// them and how their answers are shown.

import { acted, tell, type Outcome } from "../core/actionBus";
import type { ActionContext, ActionSpec, Effect } from "../router";
import { calendarActions, createEventFromPrompt, NO_CALENDAR_OPEN, QUERY_PATTERNS } from "./actions";
import { SCHEDULE_PATTERNS } from "./functions";
import { quickAddPhrase } from "./quickAdd";
import { clockTime } from "./model";

/** Opens the "calendar.schedule" card pre-filled from a prompt and a selection; false when no card can be shown. */
export type ScheduleOpener = (prompt: string, selection: string) => boolean;

export const NO_SCHEDULE_CARD = "No scheduling card can be shown here — nothing was added.";
export const SCHEDULE_CARD_OPENED = "opened the scheduling card";

// A new local event, mirrored to Google (undone from the canvas); with
// attendees Google mails them an invitation, which cannot be taken back.
const CREATES: Effect[] = [
  { kind: "write", scope: "calendar", reversibility: "undo_within_s" },
  { kind: "side_effect", scope: "invitations", reversibility: "destructive" },
];
const ADDS: Effect[] = [{ kind: "write", scope: "calendar", reversibility: "undo_within_s" }];
const READS: Effect[] = [{ kind: "read", scope: "calendar", reversibility: "free" }];

const isSchedulePrompt = (text: string) => SCHEDULE_PATTERNS.some((re) => re.test(text));

/** The scheduling phrases as whole-prompt patterns: whatever follows the verb is the card's pre-fill. */
const SCHEDULE_PROMPTS = SCHEDULE_PATTERNS.map((re) => new RegExp(`${re.source}.*$`, re.flags));

/**
 * Matches a prompt that is only an event and its time. A regular expression
 * cannot tell whether the words after the title are a time the phrase reader
 * understands, so the match asks `quickAddPhrase`; a scheduling phrase is left
 * to the scheduling card.
 */
class QuickAddPrompt extends RegExp {
  constructor() {
    super("^.+$", "is");
  }
  override exec(text: string): RegExpExecArray | null {
    if (isSchedulePrompt(text) || !quickAddPhrase(text)) return null;
    return super.exec(text);
  }
  // Derived regular expressions (split, matchAll) stay plain ones.
  static override get [Symbol.species]() {
    return RegExp;
  }
}

const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const hasDraft = (args: Record<string, unknown>) => !!str(args.title) && !!str(args.start) && !!str(args.end);

/** An answer of the calendar's functions, shown to the user (every one of them says what happened or why not). */
const answered = (text: string): Outcome => tell(text);

function openCard(open: ScheduleOpener, ctx: ActionContext): Outcome {
  return open(ctx.prompt ?? "", ctx.selection ?? "") ? acted(SCHEDULE_CARD_OPENED) : tell(NO_SCHEDULE_CARD);
}

/** "<n> event(s) on <date>", the first few events, then the notice when there is one. */
function listLine(r: { date: string; events: ReadonlyArray<{ title: string; start: string; allDay?: boolean }>; notice?: { text: string } }): string {
  const SHOWN = 5;
  const n = r.events.length;
  let line = `${n} event${n === 1 ? "" : "s"} on ${r.date}`;
  if (n) {
    const items = r.events.slice(0, SHOWN).map((e) => `${e.allDay ? "All day" : clockTime(new Date(e.start))} ${e.title}`);
    if (n > SHOWN) items.push(`+${n - SHOWN} more`);
    line += `: ${items.join(" · ")}`;
  }
  return r.notice ? `${line} — ${r.notice.text}` : line;
}

const DRAFT_SCHEMA = {
  type: "object" as const,
  properties: {
    title: { type: "string", description: "What the event is." },
    start: { type: "string", description: "Start as an ISO date-time." },
    end: { type: "string", description: "End as an ISO date-time." },
    attendees: { type: "string", description: "E-mail addresses to invite, comma-separated." },
    location: { type: "string", description: "Where it takes place." },
    notes: { type: "string", description: "Notes for the event." },
  },
};

/** The calendar's router actions; `openSchedule` is the shell's way to show the scheduling card. */
export function calendarPromptActions(openSchedule: ScheduleOpener): ActionSpec[] {
  const fn = calendarActions().functions;
  const view = (mode: "day" | "week" | "month"): ActionSpec => ({
    id: `calendar.view_${mode}`,
    surface: "*",
    label: `Calendar ${mode} view`,
    description: `Switches the open calendar to its ${mode} view.`,
    examples: [`${mode} view`, `switch to ${mode} view`, `show the calendar by ${mode}`],
    flow: "out",
    effects: READS,
    patterns: [
      new RegExp(`^(?:(?:switch|change|go)\\s+to\\s+|show\\s+|open\\s+)?(?:the\\s+)?(?:calendar(?:'s)?\\s+)?${mode}\\s+view$`, "i"),
      new RegExp(`^(?:show|view)\\s+(?:the\\s+)?calendar\\s+by\\s+(?:the\\s+)?${mode}$`, "i"),
    ],
    handler: () => {
      const note = fn[`calendar.view_${mode}`]();
      return note === NO_CALENDAR_OPEN ? tell(note) : acted(note);
    },
  });
  return [
    {
      id: "calendar.create_event",
      surface: "*",
      label: "Schedule a meeting",
      description: "Schedules a meeting or call on the calendar, inviting the people named, after the user reviews it on the scheduling card.",
      examples: ["schedule a meeting with sam tomorrow 3pm", "set up a call with Ann on friday", "book a meeting with the design team next week"],
      flow: "in",
      effects: CREATES,
      patterns: SCHEDULE_PROMPTS,
      contentTail: true,
      opensReviewSurface: true,
      inputSchema: DRAFT_SCHEMA,
      // A whole event (from another action or the argument extractor) goes the function's way; a prompt opens the card.
      handler: async (args, ctx) => (hasDraft(args) ? answered(await fn["calendar.create_event"](args)) : openCard(openSchedule, ctx)),
    },
    {
      id: "calendar.confirm_event",
      surface: "*",
      label: "Add to calendar",
      description: "Adds a reviewed event to the calendar exactly as it was confirmed on its card.",
      examples: ["confirm this event", "add this event to my calendar", "yes, put that on my calendar"],
      flow: "in",
      effects: CREATES,
      opensReviewSurface: true,
      handlesMissing: true,
      inputSchema: DRAFT_SCHEMA,
      handler: async (args, ctx) => {
        // Typed into the bar, nothing was reviewed yet: the same card as scheduling.
        if (str(ctx.prompt)) return hasDraft(args) ? answered(await createEventFromPrompt(args)) : openCard(openSchedule, ctx);
        const r = fn["calendar.confirm_event"](args);
        return r.ok ? acted(r.summary, { eventId: r.eventId }) : tell(Object.values(r.errors).join("; "));
      },
    },
    {
      id: "calendar.quick_add",
      surface: "*",
      label: "Add to calendar",
      description: "Adds an event to the calendar from a short title and a time phrase.",
      examples: ["dentist friday 4pm", "lunch with Ana tomorrow at noon", "add standup tomorrow 9am to my calendar"],
      flow: "in",
      effects: ADDS,
      patterns: [{ pattern: new QuickAddPrompt(), extract: (m) => ({ ...quickAddPhrase(m.input ?? m[0]) }) }],
      handlesMissing: true,
      inputSchema: {
        type: "object",
        properties: {
          title: { type: "string", description: "What the event is." },
          whenText: { type: "string", description: "When, as typed: “friday 4pm”, “tomorrow 9-10am”." },
        },
      },
      handler: async (args, ctx) => {
        const input = str(args.title) ? { title: args.title, whenText: args.whenText } : { text: ctx.prompt ?? "" };
        return answered(await fn["calendar.quick_add"](input));
      },
    },
    {
      id: "calendar.list_today",
      surface: "*",
      label: "Show today’s calendar",
      description: "Lists the events on the calendar for today or another day.",
      examples: ["what's on my calendar today", "show my meetings", "today's agenda", "what do I have today"],
      flow: "out",
      effects: READS,
      patterns: QUERY_PATTERNS.map(([, re]) => re),
      inputSchema: { type: "object", properties: { date: { type: "string", description: "The day as YYYY-MM-DD (today when left out)." } } },
      handler: async (args) => {
        const r = await fn["calendar.list_today"]({ date: str(args.date) || undefined });
        return { kind: "tell", msg: listLine(r) };
      },
    },
    view("day"),
    view("week"),
    view("month"),
  ];
}
