// The notes actions of the intent router: captures, ticking tasks off,
// deleting a list (after the user's own "yes"), opening a note and the
// views. They answer without a model.

import { acted, ask, tell, type Outcome } from "../core/actionBus";
import { sessionGet, sessionSet } from "../core/storage/local";
import { toast } from "../core/toast";
import type { ActionSpec, Effect } from "../router";
import { findNoteByTitle, matchList, planOf } from "./find";
import { quickAdd } from "./functions";
import { EMPTY_NOTE_TITLE, emptyList, firstLine, INBOX, INBOX_REFUSAL, noSuchList, restoreFromTrash, trash, update, type NoteItem } from "./model";
import { openNotes } from "./views";
import { testSeams } from "../core/testSeams";

const WRITES: Effect[] = [{ kind: "write", scope: "notes:items", reversibility: "undo_within_s" }];
const DELETES: Effect[] = [{ kind: "delete", scope: "notes:list", reversibility: "undo_within_s" }];
const DELETES_ITEM: Effect[] = [{ kind: "delete", scope: "notes:items", reversibility: "undo_within_s" }];
const READS: Effect[] = [{ kind: "read", scope: "notes:items", reversibility: "free" }];

const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const titleOf = (n: NoteItem) => firstLine(n.body) || EMPTY_NOTE_TITLE;
const notes = (n: number) => `${n} note(s)`;
const arg = (name: string, group = 1) => (m: RegExpMatchArray) => ({ [name]: (m[group] ?? "").trim() });

/** Words that point at something instead of naming it: they resolve to nothing. */
const POINTERS = /^(?:all|every|everything|each|both|this|that|it|these|those|them|one|the one|this one|that one)$/i;

// ---- capture

const CAPTURE_START = [
  /^remind\s+me\b.+$/is,
  /^set\s+(?:(?:a|an|the)\s+)?reminders?\b.+$/is,
  /^(?:add|new|capture)\s+(?:(?:a|an|the|my|some|new)\s+)?(?:notes?|tasks?|reminders?|to-dos?|todos?|jots?)\b.*$/is,
  /^(?:todos?|tasks?)\s*:?\s+.+$/is,
  /^(?:notes?|jot(?:\s+down)?)\s*:\s*.+$/is,
  /^jot\s+down\s+.+$/is,
];

// ---- set done

function setDone(fragment: string, done: boolean): Outcome {
  const t = fragment.trim();
  if (!t || POINTERS.test(t)) return tell('Which task? Name it, e.g. "tick call mom done".');
  const f = findNoteByTitle(t, done ? "done" : "reopen");
  if (f.kind === "ambiguous") return tell(`More than one task matches "${t}" — be more specific.`);
  if (f.kind === "none") return tell(done ? `No task found matching "${t}".` : `No completed task matching "${t}".`);
  const n = update(f.item.id, { done })!;
  return acted(done ? `Marked "${titleOf(n)}" done` : `Reopened "${titleOf(n)}"`, { noteId: n.id });
}

// ---- delete a list, after the user's "yes"

const PENDING_KEY = "halm.notes.pendingListDelete";
let pendingIds: string[] | null = null;

const pendingList = () => sessionGet(PENDING_KEY) || "";
function setPending(list: string, ids: string[] | null): void {
  sessionSet(PENDING_KEY, list);
  pendingIds = ids;
}
const dropPending = () => setPending("", null);

function askDelete(list: string, ids: string[], text: string): Outcome {
  setPending(list, ids);
  return ask(text, ["Yes", "Cancel"]);
}

export function deleteListPrompt(asked: string): Outcome {
  const name = asked.trim().toLowerCase();
  if (!name || POINTERS.test(name)) return tell("Which list? Try “delete the recipes list”.");
  if (name === INBOX) return tell(INBOX_REFUSAL);
  const list = matchList(name);
  if (!list) return tell(noSuchList(name));
  if (list === INBOX) return tell(INBOX_REFUSAL);
  const ids = planOf(list);
  if (!ids.length) return tell(emptyList(list));
  return askDelete(list, ids, `Delete ${notes(ids.length)} in “${list}”? They go to Recently Deleted and can be restored for 30 days. Say "yes" to confirm.`);
}

export function confirmDeleteList(): Outcome {
  const list = pendingList();
  const agreed = pendingIds;
  const now = list ? planOf(list) : [];
  if (!list) return tell("Which list? Try “delete the recipes list”.");
  if (!agreed) return askDelete(list, now, `I lost track of which notes that was about. Delete ${notes(now.length)} in “${list}”? Say "yes" to confirm.`);
  if (now.length !== agreed.length || now.some((id, i) => id !== agreed[i]))
    return askDelete(list, now, `“${list}” changed while I was asking — it has ${notes(now.length)} now, and I only had your yes for the earlier ones. Nothing was deleted. Delete all of them? Say "yes" to confirm.`);
  dropPending();
  for (const id of agreed) trash(id);
  const msg = `Moved ${notes(agreed.length)} in “${list}” to Recently Deleted — restorable for 30 days`;
  toast(msg, 8000, { action: { label: "Undo", onClick: () => agreed.forEach((id) => void restoreFromTrash(id)) } });
  return acted(msg);
}

/** Matches only while a list delete waits for its answer. */
class WhilePending extends RegExp {
  constructor(source: string) {
    super(source, "i");
  }
  override exec(text: string): RegExpExecArray | null {
    return pendingList() ? super.exec(text) : null;
  }
  static override get [Symbol.species]() {
    return RegExp;
  }
}

// ---- single-item delete and open

export function deleteItemPrompt(fragment: string): Outcome {
  const t = fragment.trim();
  if (!t || POINTERS.test(t)) return tell("Which note? Name it, e.g. “delete the note wifi password”.");
  const f = findNoteByTitle(t, "any");
  if (f.kind === "ambiguous") return tell(`More than one note matches "${t}" — be more specific.`);
  if (f.kind === "none") return tell(`No note about "${t}".`);
  const n = f.item;
  trash(n.id);
  const msg = `Moved “${titleOf(n)}” to Recently Deleted`;
  toast(msg, 6000, { action: { label: "Undo", onClick: () => void restoreFromTrash(n.id) } });
  return acted(msg, { noteId: n.id });
}

export function openByTitle(fragment: string): Outcome {
  const t = fragment.trim();
  if (!t || POINTERS.test(t)) return tell('Which note? Try "open my note about groceries".');
  const f = findNoteByTitle(t, "any");
  if (f.kind === "ambiguous") return tell(`More than one note matches "${t}" — open Notes and pick one.`);
  if (f.kind === "none") return tell(`No note about "${t}".`);
  openNotes({ kind: "all" }, f.item.id);
  return acted(`Opening "${titleOf(f.item)}"`, { noteId: f.item.id });
}

export function showList(name: string): Outcome {
  const list = name ? matchList(name) : null;
  if (!list) {
    openNotes({ kind: "lists" });
    return acted("Lists");
  }
  openNotes({ kind: "list", list });
  return acted(`List · ${list}`);
}

// ---- the table

const view = (id: string, label: string, examples: string[], patterns: RegExp[], section: Parameters<typeof openNotes>[0], note: string): ActionSpec => ({
  id,
  surface: "*",
  label,
  description: `Opens the notes ${label.toLowerCase()}.`,
  examples,
  flow: "out",
  effects: READS,
  patterns,
  handler: () => {
    openNotes(section);
    return acted(note);
  },
});

export function notesPromptActions(): ActionSpec[] {
  return [
    {
      id: "notes.quick_add",
      surface: "*",
      label: "Capture a note",
      description: "Saves a note, a task or a reminder from a short sentence.",
      examples: ["note: buy milk", "todo call mom", "remind me to submit expenses friday 4pm"],
      flow: "in",
      effects: WRITES,
      patterns: CAPTURE_START.map((re) => ({ pattern: re, extract: (m: RegExpMatchArray) => ({ text: m[0] }) })),
      inputSchema: { type: "object", properties: { text: { type: "string", description: "What to capture, as typed." }, list: { type: "string", description: "The list when the text names none.", "x-identifier": "notes-list" } }, required: ["text"] },
      handler: async (args, ctx) => answer(await quickAdd({ text: str(args.text) || str(ctx.prompt), list: str(args.list) }, ctx)),
    },
    {
      id: "notes.quick_add.to_list",
      surface: ["notes", "home"],
      label: "Add to a list",
      description: "Adds an item to a named notes list.",
      examples: ["add milk to shopping list", "add eggs to the costco list", "add batteries to my errands list"],
      flow: "in",
      effects: WRITES,
      patterns: [{ pattern: /^add\s+.+?\s+to\s+(?:(?:the|my)\s+)?\S+(?:\s+\S+)?\s+list$/i, extract: (m) => ({ text: m[0] }) }],
      inputSchema: { type: "object", properties: { text: { type: "string", description: "What to add and to which list." } }, required: ["text"] },
      handler: async (args, ctx) => answer(await quickAdd({ text: str(args.text) || str(ctx.prompt) }, ctx)),
    },
    {
      id: "notes.set_done",
      surface: "*",
      label: "Tick a task",
      description: "Marks a task done, or reopens a finished one, by its title.",
      examples: ["tick call mom done", "mark buy milk done", "check off submit expenses", "reopen call mom"],
      flow: "in",
      effects: WRITES,
      patterns: [
        { pattern: /^(?:tick|mark)\s+(.*?)\s*(?:\s(?:as\s+)?(?:done|complete|completed|finished))?(?:\s+off)?$/i, extract: (m) => ({ title: (m[1] ?? "").replace(/\s+off$/i, ""), done: true }) },
        { pattern: /^(?:check\s+off|tick\s+off|cross\s+off)\s+(.*)$/i, extract: (m) => ({ title: m[1] ?? "", done: true }) },
        { pattern: /^(?:reopen|un-?tick|uncheck)\s+(.*)$/i, extract: (m) => ({ title: m[1] ?? "", done: false }) },
      ],
      handlesMissing: true,
      inputSchema: { type: "object", properties: { title: { type: "string", description: "A part of the task's title." }, done: { type: "boolean", description: "false reopens." } } },
      handler: (args) => setDone(str(args.title), args.done !== false),
    },
    {
      id: "notes.delete_list",
      surface: "*",
      label: "Delete a notes list",
      description: "Moves every note of a list to Recently Deleted after the user says yes.",
      examples: ["delete the recipes list", "empty my shopping folder", "delete all my errand notes", "clear everything in projects"],
      flow: "in",
      effects: DELETES,
      patterns: [
        { pattern: /^(?:delete|remove|trash|clear|empty)\s+(?:(?:the|my)\s+)?(.*?)\s*(?:list|folder)$/i, extract: arg("list") },
        { pattern: /^(?:delete|remove|trash|clear)\s+all\s+(?:of\s+)?(?:(?:the|my)\s+)?(.+?)\s+notes$/i, extract: arg("list") },
        { pattern: /^(?:clear|delete|remove|trash)\s+everything\s+in\s+(?:(?:the|my)\s+)?(.+?)(?:\s+(?:list|folder))?$/i, extract: arg("list") },
      ],
      handlesMissing: true,
      // The action asks its own question, so the router does not stage it a second time.
      inputSchema: { type: "object", properties: { list: { type: "string", description: "The list's name." }, confirm: { type: "boolean", description: "Unused: the user answers the question." } } },
      handler: (args) => deleteListPrompt(str(args.list)),
    },
    {
      id: "notes.delete_list.answer",
      surface: "*",
      label: "Answer the list delete",
      description: "The user's yes or cancel to a pending notes list delete.",
      // Never a bare "yes": that word reaches this action only through its patterns, while a delete waits.
      examples: ["yes, delete that notes list", "cancel the notes list delete", "confirm deleting the notes list"],
      flow: "in",
      effects: DELETES,
      patterns: [
        { pattern: new WhilePending("^(?:y|yes|yeah|yep|sure|ok|okay|confirm|do it|go ahead)[.!]*$"), extract: () => ({ yes: true }) },
        { pattern: new WhilePending("^(?:n|no|nope|cancel|stop|never ?mind)[.!]*$"), extract: () => ({ yes: false }) },
      ],
      inputSchema: { type: "object", properties: { yes: { type: "boolean" }, confirm: { type: "boolean" } } },
      handler: (args) => {
        if (!pendingList()) return tell("No list delete is waiting for an answer.");
        if (args.yes === true) return confirmDeleteList();
        dropPending();
        return tell("Nothing was deleted.");
      },
    },
    {
      id: "notes.delete_item",
      surface: "*",
      label: "Delete a note",
      description: "Moves one note, task or reminder to Recently Deleted by its title.",
      examples: ["delete the note wifi password", "remove my task call mom", "forget the reminder dentist"],
      flow: "in",
      effects: DELETES_ITEM,
      patterns: [{ pattern: /^(?:delete|remove|trash|discard|drop|forget|get\s+rid\s+of)\s+(?:(?:the|my|this|that)\s+)?(?:note|task|reminder)\s*(.*)$/i, extract: arg("title") }],
      handlesMissing: true,
      inputSchema: { type: "object", properties: { title: { type: "string", description: "A part of the item's title." } } },
      handler: (args) => deleteItemPrompt(str(args.title)),
    },
    {
      id: "notes.open.by_title",
      surface: "*",
      label: "Open a note",
      description: "Opens the one note whose title contains the words.",
      examples: ["open my note about groceries", "show the wifi note", "find my note about the boiler"],
      flow: "out",
      effects: READS,
      patterns: [
        { pattern: /^(?:open|show|find)\s+(?:(?:my|the)\s+)?note\s+(?:about|on|called|titled|named)\s+(.+)$/i, extract: arg("title") },
        { pattern: /^(?:open|show|find)\s+(?:(?:my|the)\s+)?(.+?)\s+note$/i, extract: arg("title") },
      ],
      handlesMissing: true,
      inputSchema: { type: "object", properties: { title: { type: "string", description: "Words of the note's title." } } },
      handler: (args) => openByTitle(str(args.title)),
    },
    view("notes.show.tasks", "Tasks view", ["show my tasks", "what's open", "my to-do list"], [/^(?:show|open|view|list)\s+(?:me\s+)?(?:my\s+)?(?:tasks|to-?dos)$/i, /^what(?:'|’)?s\s+open\??$/i, /^(?:show\s+)?(?:my\s+)?to-?do\s+list$/i], { kind: "tasks" }, "Tasks"),
    view("notes.show.reminders", "Reminders view", ["show my reminders", "what's due", "list my reminders"], [/^(?:show|open|view|list)\s+(?:me\s+)?(?:my\s+)?reminders$/i, /^what(?:'|’)?s\s+due\??$/i], { kind: "reminders" }, "Reminders — reminders fire while Halm is running"),
    view("notes.show.lists", "Lists view", ["show my lists", "what lists do i have", "open my lists"], [/^(?:show|open|view)\s+(?:me\s+)?(?:my\s+)?lists$/i, /^what\s+lists\s+do\s+i\s+have\??$/i], { kind: "lists" }, "Lists"),
    {
      id: "notes.show.list",
      surface: "*",
      label: "Show a list",
      description: "Opens one notes list by its name.",
      examples: ["show shopping list", "open my errands list", "view the groceries list"],
      flow: "out",
      effects: READS,
      patterns: [{ pattern: /^(?:show|open|view)\s+(?:(?:my|the)\s+)?(?!to-?do\b)(.+?)\s+list$/i, extract: arg("list") }],
      inputSchema: { type: "object", properties: { list: { type: "string", description: "The list's name." } } },
      handler: (args) => showList(str(args.list)),
    },
    view("notes.show.done", "Done view", ["show done tasks", "show completed", "show my finished tasks"], [/^show\s+(?:me\s+)?(?:my\s+)?(?:done|completed|finished)(?:\s+tasks)?$/i], { kind: "done" }, "Done"),
  ];
}

function answer(r: { ok: true; text: string; noteId?: string } | { ok: false; text: string }): Outcome {
  return r.ok ? acted(r.text, r.noteId ? { noteId: r.noteId } : undefined) : tell(r.text);
}

const _resetPromptActionsForTests = () => dropPending();

// What tests may reset or replace here; they take it from ./promptActions.test-support.
declare global {
  interface HalmTestSeams {
    "notes/promptActions": { _resetPromptActionsForTests: typeof _resetPromptActionsForTests };
  }
}
testSeams("notes/promptActions", { _resetPromptActionsForTests });
