// The six notes tools of the agent catalogue. Items are addressed by id or a
// title fragment; an ambiguous fragment is refused, never guessed. Deleting a
// whole list takes two calls, and the second raises the consent card with the
// exact notes; a list that changed in between deletes nothing.

import { autoModeOn, consentAsker, NO_CARD, type DispatchRuntime, type ToolDef, type ToolEntry } from "../agent/tools";
import { applyOverrides, interpretation, parseCapture } from "./capture";
import { findNoteByTitle, matchList, planOf, type FindMode } from "./find";
import { openCaptureCard } from "./review";
import { whenText } from "../calendar";
import { addCaptured } from "./capture";
import { active, byId, clearReminder, EMPTY_NOTE_TITLE, effectiveAlarm, emptyList, firstLine, INBOX, INBOX_REFUSAL, isReminder, noSuchList, isTask, listOf, tagsOf, textToDoc, trash, update, type NoteItem } from "./model";

export const NOTES_TOOLS = {
  append: "agent_tools_notes_append_both",
  list: "agent_tools_notes_list_both",
  setDone: "agent_tools_notes_set_done_both",
  edit: "agent_tools_notes_edit_interactive",
  remove: "agent_tools_notes_remove_interactive",
  deleteList: "agent_tools_notes_delete_list_interactive",
} as const;


const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const json = (v: unknown) => JSON.stringify(v);
const toolTitle = (n: NoteItem) => firstLine(n.body) || EMPTY_NOTE_TITLE;
const plural = (n: number) => `${n} note(s)`;

// ---- addressing

function address(input: Record<string, unknown>, mode: FindMode): { item: NoteItem } | { error: string } {
  const id = str(input.id);
  const title = str(input.title);
  if (id) {
    const item = byId(id);
    return item && item.deletedAt === undefined ? { item } : { error: `No note with id "${id}".` };
  }
  if (!title) return { error: "Name the item: pass `id` or a `title` fragment." };
  const f = findNoteByTitle(title, mode);
  if (f.kind === "match") return { item: f.item };
  if (f.kind === "ambiguous") return { error: `More than one item matches "${title}" — pass the exact id (use the list tool).` };
  return { error: mode === "reopen" ? `No completed item matching "${title}".` : `No item found matching "${title}".` };
}

// ---- the tools

async function appendTool(input: Record<string, unknown>, runtime: DispatchRuntime): Promise<string> {
  const text = str(input.text);
  if (!text) return "Nothing to capture — pass `text`.";
  const kind = str(input.kind) || undefined;
  const list = str(input.list) || undefined;
  // A background run may add: a capture is local and undoable (it goes to Recently Deleted).
  if (runtime.context !== "autonomous" && !autoModeOn()) {
    const c = applyOverrides(parseCapture(text), kind, list);
    if (openCaptureCard({ text, kind: c.kind, list: c.list ?? INBOX })) {
      return json({
        staged: true,
        awaiting: "user confirmation on the notes review card",
        item: { text, kind: c.kind, list: c.list ?? INBOX },
        next: "Do NOT say it was saved — it has not been. Tell the user it is on screen to check and confirm, and do not call this tool again for the same item.",
      });
    }
  }
  const c = applyOverrides(parseCapture(text), kind, list);
  const item = addCaptured(c);
  const how = interpretation({ due: c.due, remindAt: c.remindAt });
  let answer = `Added ${c.kind} "${toolTitle(item)}" [${item.id}] (list: ${listOf(item)}${how ? ` · ${how}` : ""}).`;
  if (c.kind === "reminder" && !c.remindAt) answer += ' NO ALARM set — no time found in the text (pass a time like "friday 4pm").';
  return answer;
}

type Facet = "all" | "tasks" | "reminders" | "done";
const FACET_NOUN: Record<Facet, string> = { all: "items", tasks: "tasks", reminders: "reminders", done: "done" };

export function itemLine(n: NoteItem): string {
  const parts = [`list: ${listOf(n)}`];
  if (isTask(n)) parts.push(n.done ? "done" : "open");
  if (isReminder(n)) {
    const at = effectiveAlarm(n);
    parts.push(`remind ${Number.isFinite(at) ? whenText(new Date(at)) : n.remindAt}`);
  }
  if (n.due?.string) parts.push(`due "${n.due.string}"`);
  return `- [${n.id}] ${toolTitle(n)} (${parts.join(" · ")})`;
}

function listTool(input: Record<string, unknown>): string {
  const facet: Facet = (["tasks", "reminders", "done"] as const).find((f) => f === input.facet) ?? "all";
  const list = str(input.list).toLowerCase();
  let items = active().filter((n) => !list || listOf(n) === list);
  if (facet === "tasks") items = items.filter(isTask).sort((a, b) => Number(a.done === true) - Number(b.done === true));
  if (facet === "reminders") items = items.filter(isReminder);
  if (facet === "done") items = items.filter((n) => isTask(n) && n.done === true);
  if (!items.length) return list ? `No ${FACET_NOUN[facet]} in list "${list}".` : `No ${FACET_NOUN[facet]}.`;
  return [`${items.length} item(s):`, ...items.map(itemLine)].join("\n");
}

function setDoneTool(input: Record<string, unknown>): string {
  const done = input.done === undefined ? true : input.done === true || input.done === "true";
  const a = address(input, done ? "done" : "reopen");
  if ("error" in a) return a.error;
  const n = update(a.item.id, { done })!;
  return done ? `Marked "${toolTitle(n)}" [${n.id}] done.` : `Reopened "${toolTitle(n)}" [${n.id}].`;
}

const CLEAR_WORDS = new Set(["", "clear", "none", "off"]);

function editTool(input: Record<string, unknown>): string {
  const a = address(input, "any");
  if ("error" in a) return a.error;
  const id = a.item.id;
  const changes: string[] = [];
  const patch: Partial<NoteItem> = {};
  const list = str(input.list).toLowerCase();
  if (list) {
    patch.list = list;
    changes.push(`list → ${list}`);
  }
  if (typeof input.text === "string" && input.text.trim()) {
    patch.body = input.text;
    patch.content = textToDoc(input.text);
    patch.tags = tagsOf(input.text);
    changes.push("text");
  }
  let clear = false;
  if (typeof input.remind === "string") {
    const phrase = input.remind.trim();
    if (CLEAR_WORDS.has(phrase.toLowerCase())) {
      clear = true;
      changes.push("reminder cleared");
    } else {
      const c = parseCapture(`remind me ${phrase}`);
      if (!c.remindAt) return `Couldn't parse a time from "${phrase}" — try something like "friday 4pm".`;
      patch.remindAt = c.remindAt;
      patch.nextFireAt = c.remindAt;
      changes.push(`remind → ${phrase}`);
    }
  }
  if (!changes.length) return "Nothing to change — pass `list`, `text`, and/or `remind`.";
  if (clear) clearReminder(id);
  const n = update(id, patch)!;
  return `Edited "${toolTitle(n)}" [${n.id}] (${changes.join(", ")}; list: ${listOf(n)}).`;
}

function removeTool(input: Record<string, unknown>): string {
  const a = address(input, "any");
  if ("error" in a) return a.error;
  trash(a.item.id);
  return `Moved "${toolTitle(a.item)}" [${a.item.id}] to Recently Deleted (restorable for 30 days).`;
}

/** Trashes the agreed ids when the list still holds only them; else the changed-list answer. */
function deleteAgreed(list: string, ids: readonly string[]): string {
  const now = planOf(list);
  const agreed = new Set(ids);
  if (now.some((id) => !agreed.has(id)))
    return json({
      confirm_required: true,
      list,
      wouldDelete: now.length,
      ids: now,
      deleted: 0,
      note: `"${list}" changed since you asked — it holds ${plural(now.length)} now and some were never shown to the user. NOTHING was deleted. Re-confirm the new count with them, then call again with these ids.`,
    });
  const gone = ids.filter((id) => now.includes(id));
  for (const id of gone) trash(id);
  return json({ ok: true, list, deleted: gone.length, note: `Moved ${plural(gone.length)} in "${list}" to Recently Deleted — the user can restore them from there for 30 days.` });
}

async function deleteListTool(input: Record<string, unknown>, runtime: DispatchRuntime): Promise<string> {
  const asked = str(input.list);
  if (!asked) return json({ error: "Pass the `list` to delete.", deleted: 0 });
  if (asked.toLowerCase() === INBOX) return json({ error: INBOX_REFUSAL, deleted: 0 });
  const list = matchList(asked);
  if (!list) return json({ error: noSuchList(asked.toLowerCase()), deleted: 0 });
  if (list === INBOX) return json({ error: INBOX_REFUSAL, deleted: 0 });
  const plan = planOf(list);
  if (!plan.length) return json({ error: emptyList(list), deleted: 0 });
  const confirmed = input.confirmed === true || input.confirmed === "true";
  const ids = Array.isArray(input.ids) ? input.ids.filter((x): x is string => typeof x === "string") : [];
  const shape = (note: string) => json({ confirm_required: true, list, wouldDelete: plan.length, ids: plan, note });
  const ask = `This moves all ${plural(plan.length)} in "${list}" to Recently Deleted (restorable for 30 days). Tell the user the count and the list name, get an explicit yes, then call again with confirmed:true and these ids.`;
  if (!confirmed) return shape(ask);
  if (!ids.length) return shape(`Confirm the exact set first: ${ask}`);
  const changed = deleteAgreed.bind(null, list);
  if (plan.some((id) => !ids.includes(id))) return changed(ids);
  if (runtime.context === "autonomous") return changed(ids);
  const consent = consentAsker();
  if (!consent) return NO_CARD(NOTES_TOOLS.deleteList);
  const titles = ids.map((id) => byId(id)).filter((n): n is NoteItem => !!n).map((n) => `“${toolTitle(n)}”`);
  const def = notesToolTable().find((e) => e.def.name === NOTES_TOOLS.deleteList)!.def;
  return consent({
    runId: runtime.runId ?? null,
    tool: {
      name: NOTES_TOOLS.deleteList,
      description: `Deletes the list “${list}”: moves its ${plural(ids.length)} to Recently Deleted — ${titles.slice(0, 10).join(", ")}${titles.length > 10 ? ", …" : ""}.`,
      inputSchema: def.inputSchema,
    },
    args: input,
    signal: runtime.signal,
    restage: async () => ({ refused: "the notes to delete are fixed on this card — ask again to change them" }),
    dispatch: async () => changed(ids),
  });
}

// ---- the table

const S = (type: string, description: string) => ({ type, description });
const def = (name: string, description: string, properties: ToolDef["inputSchema"]["properties"], required?: string[]): ToolDef => ({
  name,
  description,
  inputSchema: { type: "object", properties, ...(required ? { required } : {}) },
});
const ADDRESS = { id: S("string", "the item's id (from the list tool)"), title: S("string", "a fragment of the item's title") };

export function notesToolTable(): ToolEntry[] {
  return [
    {
      def: def(
        NOTES_TOOLS.append,
        'Capture a note, task or reminder from a sentence ("remind me to call mom friday 4pm", "todo buy milk to shopping list").',
        { text: S("string", "what to capture; time phrases and 'to the <name> list' are read"), list: S("string", "list name"), kind: { type: "string", enum: ["note", "task", "reminder"], description: "override the kind" } },
        ["text"],
      ),
      dispatch: (i, rt) => appendTool(i, rt),
      consent: { kind: "own" },
    },
    {
      def: def(NOTES_TOOLS.list, "List notes, tasks and reminders.", { list: S("string", "only this list"), facet: { type: "string", enum: ["all", "tasks", "reminders", "done"], description: "default all" } }),
      dispatch: (i) => listTool(i),
    },
    {
      def: def(NOTES_TOOLS.setDone, "Mark a task done, or reopen it with done:false.", { ...ADDRESS, done: S("boolean", "default true") }),
      dispatch: (i) => setDoneTool(i),
    },
    {
      def: def(NOTES_TOOLS.edit, "Move an item to another list, replace its text, or set or clear its reminder.", {
        ...ADDRESS,
        list: S("string", "move to this list (created if new)"),
        text: S("string", "the new text"),
        remind: S("string", "a time phrase, or clear/none/off"),
      }),
      dispatch: (i) => editTool(i),
    },
    {
      def: def(NOTES_TOOLS.remove, "Move one item to Recently Deleted (restorable for 30 days).", ADDRESS),
      dispatch: (i) => removeTool(i),
    },
    {
      def: def(NOTES_TOOLS.deleteList, "Move every note of a list to Recently Deleted. First call without confirmed; after the user says yes, call again with confirmed:true and the ids it answered.", {
        list: S("string", "the list's name"),
        confirmed: S("boolean", "the user said yes to this set"),
        ids: { type: "array", items: { type: "string" }, description: "the ids of the first call's answer" },
      }, ["list"]),
      dispatch: (i, rt) => deleteListTool(i, rt),
      consent: { kind: "own" },
    },
  ];
}
