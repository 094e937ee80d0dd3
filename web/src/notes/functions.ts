// The notes functions the router, the agent and other plug-ins call by id:
// the quick capture, the review card's confirmation and the move onto a list.

import { registerFunction } from "../actions/registry";
import { activeCanvas } from "../canvas/active";
import { toast } from "../core/toast";
import { useWorkspaceStore } from "../store/workspaceStore";
import { addCaptured, interpretation, parseCapture, recordPrefill, refersToContext, sourceOf } from "./capture";
import { firstLine, INBOX, remove, type NoteSource } from "./model";
import { confirmCapture, openCaptureCard } from "./review";
import { moveToList, openNotes } from "./views";

export const NOTHING_TO_CAPTURE = "Nothing to capture — say what to note.";
export const CONTEXT_CAPTURE = "Capturing with the current context — review and save.";

export interface CurrentPage {
  pluginType: string;
  pageId?: string;
  title?: string;
  text?: string;
  selection?: string;
}

/** The page on screen: its kind, id, title, selection and text. */
export function currentPage(): CurrentPage | null {
  const a = activeCanvas();
  if (!a) return null;
  const title = useWorkspaceStore.getState().packs[a.pageId]?.title;
  let selection = "";
  let text = "";
  try {
    const sel = a.handle.getSelection();
    selection = typeof sel === "string" ? sel : "";
    text = a.handle.getText();
  } catch {
    // A canvas that cannot answer gives no context.
  }
  return { pluginType: a.kind, pageId: a.pageId, ...(title ? { title } : {}), ...(text ? { text } : {}), ...(selection ? { selection } : {}) };
}

const pageSource = (p: CurrentPage | null): NoteSource | undefined => (p ? sourceOf({ ...p, text: p.selection || p.text }) : undefined);

export type QuickAddAnswer = { ok: true; text: string; noteId?: string } | { ok: false; text: string };

/** `notes.quick_add`: saves at once, or opens the review card when the words point at what is on screen. */
export async function quickAdd(input: { text?: string; list?: string }, ctx: { selection?: string } = {}, page: () => CurrentPage | null = currentPage): Promise<QuickAddAnswer> {
  const text = (input.text ?? "").trim();
  if (!text) return { ok: false, text: NOTHING_TO_CAPTURE };
  const c = parseCapture(text);
  if (!c.list && input.list?.trim()) c.list = input.list.trim().toLowerCase();
  // "about this friday 4pm": the time reader takes "this" for the day, so the pointer is looked for there too.
  const lead = c.due?.string && /^(?:this|that)\b/i.test(c.due.string) ? `${c.body} ${c.due.string.split(/\s+/)[0]}` : "";
  if (refersToContext(c.body) || (lead && refersToContext(lead))) {
    const p = page();
    // The record form's pre-fill: the page's selection, else the capture's own words.
    const what = recordPrefill(text, ctx.selection || p?.selection || "");
    const pre = [what, c.kind === "reminder" && c.due?.at ? c.due.string : ""].filter(Boolean).join(" ");
    const shown = openCaptureCard({ text: pre || text, kind: c.kind, list: c.list ?? INBOX, ...(p ? { source: pageSource(p) } : {}) });
    if (!shown) return { ok: false, text: "No review card can be shown here — nothing was captured." };
    return { ok: true, text: CONTEXT_CAPTURE + (c.kind === "reminder" && c.remindAt ? " The reminder time carries over." : "") };
  }
  const item = addCaptured(c, pageSource(page()));
  const how = interpretation(c);
  const msg = `Added ${c.kind} "${firstLine(item.body)}"${how ? ` · ${how}` : ""}`;
  toast(msg, 6000, { action: { label: "Undo", onClick: () => remove(item.id) } });
  return { ok: true, text: msg, noteId: item.id };
}

export function registerNotesFunctions(): void {
  registerFunction("notes", {
    id: "notes.open",
    label: "Open notes",
    inputSchema: { type: "object", properties: { noteId: { type: "string" } } },
    handler: (input) => {
      openNotes(undefined, typeof input.noteId === "string" && input.noteId ? input.noteId : undefined);
      return { summary: "Opened Notes" };
    },
  });
  registerFunction("notes", {
    id: "notes.quick_add",
    label: "Capture a note",
    sideEffects: ["modifies_doc"],
    inputSchema: { type: "object", properties: { text: { type: "string" }, list: { type: "string" } }, required: ["text"] },
    handler: async (input) => {
      const r = await quickAdd({ text: typeof input.text === "string" ? input.text : "", list: typeof input.list === "string" ? input.list : undefined });
      if (!r.ok) throw new Error(r.text);
      return { summary: r.text, output: r.noteId ? { noteId: r.noteId } : { staged: true } };
    },
  });
  registerFunction("notes", {
    id: "notes.confirm_capture",
    label: "Save to notes",
    sideEffects: ["modifies_doc"],
    inputSchema: { type: "object", properties: { text: { type: "string" }, kind: { type: "string" }, list: { type: "string" } }, required: ["text"] },
    handler: (input) => {
      const r = confirmCapture(input);
      if (!r.ok) throw new Error(r.error);
      return { summary: r.summary, output: { noteId: r.noteId } };
    },
  });
  registerFunction("notes", {
    id: "notes.set",
    label: "Move a note to a list",
    sideEffects: ["modifies_doc"],
    inputSchema: { type: "object", properties: { id: { type: "string" }, list: { type: "string" } }, required: ["id", "list"] },
    handler: (input) => {
      const r = moveToList(String(input.id ?? ""), String(input.list ?? ""));
      if (!r.ok) throw new Error(r.error);
      return { summary: `Moved to ${String(input.list).toLowerCase()}` };
    },
  });
}
