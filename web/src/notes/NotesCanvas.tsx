// The Notes canvas: sections and lists on the left, the notes of the chosen
// section (searchable) in the middle, the open note's editor on the right.

import { EditorContent, useEditor, type Editor } from "@tiptap/react";
import { useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState, type DragEvent, type KeyboardEvent } from "react";
import { parseWhen, whenText } from "../calendar";
import { rowsPerView, useGrowingList } from "../canvas/longList";
import type { CanvasHandle, CanvasProps } from "../canvas/registry";
import { openableScheme, openExternalOrReport } from "../connections";
import { toast } from "../core/toast";
import { noteExtensions } from "./editor";
import { planOf } from "./find";
import { CLOSED_BEFORE_SAVED, storeImage } from "./images";
import {
  active, add, byId, clearAlarm, clearReminder, effectiveAlarm, emptyList, INBOX, INBOX_REFUSAL, isReminder, noSuchList, isTask, listNames, listOf, NOTE_COLORS, purge, remove, restoreFromTrash,
  saveContent, setActiveList, setColor, setPinned, textToDoc, titleOf, trash, update, useNotes, type DocNode, type NoteItem,
} from "./model";
import { flushNotesWrites, notesWriteState } from "./sync";
import { journalTyping, typingStored } from "./typingJournal";
import { EMPTY_TEXTS, moveToList, NOTE_DRAG_TYPE, noNotesText, searchNotes, sectionItems, sidebarCounts, useNotesSection, type NotesSection } from "./views";
import "./notes.css";

export const SAVE_QUIET_MS = 400;
export const SAVE_MAX_MS = 2000;

const mod = (e: { ctrlKey: boolean; metaKey: boolean }) => e.ctrlKey || e.metaKey;

/** A note with nothing in it: no text, pin, colour, image, reminder, due or tag. */
export function isEmptyNote(n: NoteItem): boolean {
  return !(n.body ?? "").trim() && !n.pinned && !n.color && !n.attachments?.length && !isReminder(n) && !n.due && !n.tags?.length;
}

const sameSection = (a: NotesSection, b: NotesSection) => JSON.stringify(a) === JSON.stringify(b);

function sectionTitle(s: NotesSection): string {
  switch (s.kind) {
    case "all":
      return "All Notes";
    case "reminders":
      return "Reminders";
    case "tasks":
      return "Tasks";
    case "done":
      return "Done";
    case "trash":
      return "Recently Deleted";
    case "lists":
      return "Lists";
    case "list":
      return s.list;
    case "tag":
      return `#${s.tag}`;
  }
}

// ---- the list delete (second press)

function useListDelete() {
  const agreed = useRef<{ list: string; ids: string[] } | null>(null);
  const [armed, setArmed] = useState<string | null>(null);
  const press = (list: string) => {
    if (list === INBOX) return toast(INBOX_REFUSAL, 6000);
    if (!listNames().includes(list)) return toast(noSuchList(list), 5000);
    const now = planOf(list);
    if (!now.length) return toast(emptyList(list), 5000);
    const first = agreed.current;
    if (!first || first.list !== list) {
      agreed.current = { list, ids: now };
      setArmed(list);
      return;
    }
    if (now.length !== first.ids.length || now.some((id, i) => id !== first.ids[i])) {
      agreed.current = { list, ids: now };
      return toast(`“${list}” changed while you were deciding — ${now.length} notes now. Nothing was deleted; press Delete again to confirm.`, 8000);
    }
    agreed.current = null;
    setArmed(null);
    for (const id of first.ids) trash(id);
    toast(`Moved ${first.ids.length} note(s) in “${list}” to Recently Deleted`, 8000, {
      action: { label: "Undo", onClick: () => first.ids.forEach((id) => void restoreFromTrash(id)) },
    });
  };
  const cancel = () => {
    agreed.current = null;
    setArmed(null);
  };
  return { armed, press, cancel };
}

// ---- the editor of one note

interface EditorHandle {
  saveNow(): void;
  editor: Editor | null;
}

function NoteEditor({ note, readOnly, editorRef, focusOnOpen }: { note: NoteItem; readOnly: boolean; editorRef: { current: EditorHandle | null }; focusOnOpen: boolean }) {
  const id = note.id;
  const quiet = useRef<ReturnType<typeof setTimeout> | null>(null);
  const firstDirty = useRef<number | null>(null);
  const maxTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const closed = useRef(false);
  const edRef = useRef<Editor | null>(null);

  const saveNow = useCallback(() => {
    if (quiet.current) clearTimeout(quiet.current);
    if (maxTimer.current) clearTimeout(maxTimer.current);
    quiet.current = maxTimer.current = null;
    const ed = edRef.current;
    if (firstDirty.current === null || !ed || ed.isDestroyed) return;
    firstDirty.current = null;
    if (!byId(id)) return;
    saveContent(id, ed.getJSON() as DocNode);
    void flushNotesWrites().then(() => {
      if (!notesWriteState().writeFailed.includes(id)) void typingStored(id);
    });
  }, [id]);

  const scheduleSave = useCallback(() => {
    if (firstDirty.current === null) {
      firstDirty.current = Date.now();
      maxTimer.current = setTimeout(saveNow, SAVE_MAX_MS);
    }
    if (quiet.current) clearTimeout(quiet.current);
    quiet.current = setTimeout(saveNow, SAVE_QUIET_MS);
  }, [saveNow]);

  const insertFiles = useCallback(async (files: File[], at?: number) => {
    for (const f of files) {
      const r = await storeImage(f);
      if ("error" in r) {
        toast(r.error, 6000);
        continue;
      }
      const ed = edRef.current;
      if (closed.current || !ed || ed.isDestroyed) {
        toast(CLOSED_BEFORE_SAVED, 6000);
        return;
      }
      const node = { type: "image", attrs: { fileId: r.fileId, ext: r.ext } };
      if (typeof at === "number") ed.chain().insertContentAt(at, node).run();
      else ed.chain().focus().insertContent(node).run();
    }
  }, []);

  const imageFiles = (list: FileList | null | undefined) => Array.from(list ?? []).filter((f) => f.type.startsWith("image/") || /\.(png|jpe?g|gif|webp|svg)$/i.test(f.name));

  const editor = useEditor(
    {
      extensions: noteExtensions(),
      content: (note.content as object | undefined) ?? textToDoc(note.body ?? ""),
      editable: !readOnly,
      // A note just made with "✎ New" or Ctrl+N is typed into at once.
      autofocus: focusOnOpen && !readOnly ? "end" : false,
      onUpdate: ({ editor: ed }) => {
        // Journaled at once; the store gets it when typing pauses.
        journalTyping(id, ed.getJSON() as DocNode);
        scheduleSave();
      },
      onBlur: () => saveNow(),
      editorProps: {
        attributes: { class: "notes-prose", "data-note-editor": id },
        handlePaste: (_view, event) => {
          const files = imageFiles(event.clipboardData?.files);
          if (!files.length) return false;
          void insertFiles(files);
          return true;
        },
        handleDrop: (view, event) => {
          const files = imageFiles((event as globalThis.DragEvent).dataTransfer?.files);
          if (!files.length) return false;
          const pos = view.posAtCoords({ left: event.clientX, top: event.clientY })?.pos;
          void insertFiles(files, pos);
          return true;
        },
      },
    },
    [id],
  );
  edRef.current = editor;

  useEffect(() => {
    editorRef.current = { saveNow, editor };
    const onHide = () => document.visibilityState === "hidden" && saveNow();
    document.addEventListener("visibilitychange", onHide);
    return () => {
      document.removeEventListener("visibilitychange", onHide);
      closed.current = true;
      saveNow();
      editorRef.current = null;
    };
  }, [editor, saveNow, editorRef]);

  // A change from outside (a tool's edit) while nothing is pending here replaces the shown text.
  useEffect(() => {
    if (!editor || editor.isDestroyed || firstDirty.current !== null) return;
    const want = (note.content as object | undefined) ?? textToDoc(note.body ?? "");
    if (JSON.stringify(editor.getJSON()) !== JSON.stringify(want)) editor.commands.setContent(want, { emitUpdate: false });
  }, [editor, note.content, note.body]);

  const fileInput = useRef<HTMLInputElement>(null);
  return (
    <>
      {!readOnly && <Toolbar editor={editor} note={note} onImage={() => fileInput.current?.click()} />}
      <input
        ref={fileInput}
        type="file"
        accept="image/png,image/jpeg,image/gif,image/webp,image/svg+xml"
        hidden
        onChange={(e) => {
          void insertFiles(imageFiles(e.target.files));
          e.target.value = "";
        }}
      />
      {!readOnly && <ReminderRow note={note} />}
      <EditorContent editor={editor} className="notes-editor" />
    </>
  );
}

function Toolbar({ editor, note, onImage }: { editor: Editor | null; note: NoteItem; onImage: () => void }) {
  const [linking, setLinking] = useState(false);
  const [href, setHref] = useState("");
  const [, tick] = useState(0);
  useEffect(() => {
    if (!editor) return;
    const f = () => tick((n) => n + 1);
    editor.on("selectionUpdate", f);
    editor.on("transaction", f);
    return () => {
      editor.off("selectionUpdate", f);
      editor.off("transaction", f);
    };
  }, [editor]);
  if (!editor) return null;
  const cycleHeading = () => {
    const c = editor.chain().focus();
    if (editor.isActive("heading", { level: 1 })) c.setHeading({ level: 2 }).run();
    else if (editor.isActive("heading", { level: 2 })) c.setParagraph().run();
    else c.setHeading({ level: 1 }).run();
  };
  const setLink = () => {
    const url = href.trim();
    setLinking(false);
    if (!url) return void editor.chain().focus().unsetLink().run();
    if (!openableScheme(url)) return toast("Links in notes can be http, https or mailto addresses.", 5000);
    editor.chain().focus().extendMarkRange("link").setLink({ href: url }).run();
  };
  const current = editor.getAttributes("link").href as string | undefined;
  return (
    <div className="notes-toolbar" role="toolbar" aria-label="Note formatting">
      <button type="button" title="Heading" onClick={cycleHeading}>
        H
      </button>
      <button type="button" title="Bullet list" onClick={() => editor.chain().focus().toggleBulletList().run()}>
        • List
      </button>
      <button
        type="button"
        title="Checklist"
        onClick={() => {
          editor.chain().focus().toggleTaskList().run();
          // A note given a checklist is a task: it is counted, listed and ticked with the other tasks.
          if (!isTask(note)) update(note.id, { done: false });
        }}
      >
        ☑ Tasks
      </button>
      <button type="button" title="Link" onClick={() => (setHref(current ?? ""), setLinking((v) => !v))}>
        Link
      </button>
      {current && openableScheme(current) && (
        <button type="button" title={`Open ${current}`} onClick={() => void openExternalOrReport(current)}>
          Open link
        </button>
      )}
      {linking && (
        <input
          className="notes-link-input"
          autoFocus
          value={href}
          placeholder="https://…"
          onChange={(e) => setHref(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") setLink();
            if (e.key === "Escape") setLinking(false);
          }}
        />
      )}
      <button type="button" title="Image" onClick={onImage}>
        Image
      </button>
      <select aria-label="Colour" value={note.color ?? "default"} onChange={(e) => setColor(note.id, e.target.value)}>
        {["default", ...NOTE_COLORS].map((c) => (
          <option key={c} value={c}>
            {c}
          </option>
        ))}
      </select>
      <button type="button" title="Pin (Ctrl+Shift+P)" aria-pressed={note.pinned === true} onClick={() => setPinned(note.id, !note.pinned)}>
        {note.pinned ? "Pinned" : "Pin"}
      </button>
      <button type="button" title="Delete (Ctrl+Backspace)" onClick={() => trashWithUndo(note.id)}>
        Delete
      </button>
    </div>
  );
}

export function trashWithUndo(id: string): void {
  const n = byId(id);
  if (!n) return;
  trash(id);
  toast(`Moved “${titleOf(n)}” to Recently Deleted`, 6000, { action: { label: "Undo", onClick: () => void restoreFromTrash(id) } });
}

function ReminderRow({ note }: { note: NoteItem }) {
  const [editing, setEditing] = useState(false);
  const [phrase, setPhrase] = useState("");
  const [error, setError] = useState("");
  const commit = () => {
    const text = phrase.trim();
    if (!text) {
      setEditing(false);
      return;
    }
    const w = parseWhen(text, new Date());
    if (!w) {
      setError("couldn’t read that time");
      return;
    }
    const at = w.start.toISOString();
    update(note.id, { remindAt: at, nextFireAt: at, due: { string: text, at, hasTime: w.hasExplicitTime } });
    toast(`Reminder set for ${whenText(w.start)}`, 4000);
    setEditing(false);
    setPhrase("");
    setError("");
  };
  const at = effectiveAlarm(note);
  if (isReminder(note) && !editing)
    return (
      <div className="notes-reminder" data-reminder>
        <span>⏰ {Number.isFinite(at) ? whenText(new Date(at)) : "Reminder"}</span>
        <button type="button" aria-label="Clear reminder" onClick={() => clearReminder(note.id)}>
          ✕
        </button>
      </div>
    );
  return (
    <div className="notes-reminder">
      {editing ? (
        <>
          <input
            autoFocus
            value={phrase}
            placeholder="e.g. tomorrow 9am, friday, in 2 hours"
            onChange={(e) => (setPhrase(e.target.value), setError(""))}
            onKeyDown={(e) => {
              if (e.key === "Enter") commit();
              if (e.key === "Escape") setEditing(false);
            }}
            onBlur={commit}
          />
          {error && <span className="error">{error}</span>}
        </>
      ) : (
        <button type="button" onClick={() => setEditing(true)}>
          ⏰ Add reminder
        </button>
      )}
    </div>
  );
}

// ---- Recently Deleted

function TrashedNote({ note }: { note: NoteItem }) {
  const [asking, setAsking] = useState<{ updatedAt: number } | null>(null);
  const title = titleOf(note);
  const restoreNote = () => {
    if (Number.isFinite(effectiveAlarm(note)) && effectiveAlarm(note) < Date.now()) clearAlarm(note.id);
    restoreFromTrash(note.id);
    toast("Restored", 3000);
  };
  const confirmPurge = () => {
    const seen = asking;
    setAsking(null);
    const now = byId(note.id);
    if (!now) return toast("That note is already gone.", 4000);
    if (now.deletedAt === undefined) return toast(`“${title}” is not in Recently Deleted — nothing was deleted.`, 5000);
    if (seen && now.updatedAt !== seen.updatedAt) return toast(`“${title}” changed while you were deciding — nothing was deleted. Try again.`, 5000);
    purge(note.id);
  };
  return (
    <div className="notes-trashed">
      <div className="notes-toolbar">
        <button type="button" onClick={restoreNote}>
          Restore
        </button>
        <button type="button" className="danger" onClick={() => setAsking({ updatedAt: note.updatedAt })}>
          Delete permanently
        </button>
      </div>
      {asking && (
        <div className="notes-confirm" role="alertdialog" aria-label="Permanently delete">
          <p>
            <strong>Permanently delete “{title}”?</strong>
          </p>
          <p>This can’t be undone — it is not kept for 30 days.</p>
          <button type="button" className="danger" onClick={confirmPurge}>
            Delete
          </button>
          <button type="button" onClick={() => setAsking(null)}>
            Cancel
          </button>
        </div>
      )}
      <pre className="notes-trashed-body">{note.body ?? ""}</pre>
    </div>
  );
}

// ---- the canvas

export default function NotesCanvas({ handleRef }: CanvasProps) {
  const items = useNotes((s) => s.items);
  const hydrated = useNotes((s) => s.hydrated);
  const pendingSelect = useNotes((s) => s.pendingSelectId);
  const section = useNotesSection((s) => s.section);
  const [query, setQuery] = useState("");
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [newLists, setNewLists] = useState<string[]>([]);
  const [naming, setNaming] = useState(false);
  const [newName, setNewName] = useState("");
  const fresh = useRef(new Set<string>());
  const search = useRef<HTMLInputElement>(null);
  const editorRef = useRef<EditorHandle | null>(null);
  const listDelete = useListDelete();

  const live = useMemo(() => items.filter((n) => n.deletedAt === undefined), [items]);
  const base = useMemo(() => sectionItems(section, live), [section, live, items]); // eslint-disable-line react-hooks/exhaustive-deps
  // A search looks through every note (the trash through its own), not only the section on screen.
  const searching = query.trim() !== "";
  const shown = useMemo(() => (searching ? searchNotes(section.kind === "trash" ? base : live, query) : base), [base, live, query, searching, section.kind]);
  const selected = selectedId ? items.find((n) => n.id === selectedId) ?? null : null;
  // Thousands of notes draw about a screen's worth of rows, more as the list scrolls.
  const rows = useGrowingList(shown.length, rowsPerView(44), selectedId ? shown.findIndex((n) => n.id === selectedId) : -1, JSON.stringify(section) + query);

  /** A new note left empty goes away when the user moves on. */
  const discardIfEmpty = useCallback((id: string | null) => {
    if (!id || !fresh.current.has(id)) return;
    editorRef.current?.saveNow();
    const n = byId(id);
    if (n && isEmptyNote(n)) remove(id);
    fresh.current.delete(id);
  }, []);

  const selectedRef = useRef<string | null>(null);
  const select = useCallback(
    (id: string | null) => {
      if (selectedRef.current !== id) discardIfEmpty(selectedRef.current);
      selectedRef.current = id;
      setSelectedId(id);
    },
    [discardIfEmpty],
  );

  useEffect(() => {
    if (!pendingSelect) return;
    const n = byId(pendingSelect);
    if (n) {
      if (n.deletedAt !== undefined) useNotesSection.setState({ section: { kind: "trash" } });
      select(n.id);
    }
    useNotes.setState({ pendingSelectId: null });
  }, [pendingSelect, select, hydrated]);

  useEffect(
    () => () => {
      for (const id of [...fresh.current]) {
        const n = byId(id);
        if (n && isEmptyNote(n)) remove(id);
      }
      void flushNotesWrites();
    },
    [],
  );

  const setSection = (s: NotesSection) => {
    if (s.kind === "list") setActiveList(s.list);
    setNewLists((l) => l.filter((name) => live.some((n) => listOf(n) === name) || (s.kind === "list" && s.list === name)));
    listDelete.cancel();
    useNotesSection.setState({ section: s });
  };

  const newNote = () => {
    const list = section.kind === "list" ? section.list : useNotes.getState().activeList || INBOX;
    const n = add({ body: "", ...(list !== INBOX ? { list } : {}) });
    fresh.current.add(n.id);
    if (section.kind !== "all" && section.kind !== "list") useNotesSection.setState({ section: { kind: "all" } });
    setQuery("");
    select(n.id);
  };

  const onKey = (e: KeyboardEvent) => {
    const k = e.key.toLowerCase();
    if (mod(e) && !e.shiftKey && k === "n") {
      e.preventDefault();
      newNote();
    } else if (mod(e) && e.shiftKey && k === "p" && selected) {
      e.preventDefault();
      setPinned(selected.id, !selected.pinned);
    } else if (mod(e) && (e.key === "Backspace" || e.key === "Delete") && selected && selected.deletedAt === undefined) {
      e.preventDefault();
      trashWithUndo(selected.id);
      select(null);
    } else if (mod(e) && !e.shiftKey && k === "f") {
      e.preventDefault();
      search.current?.focus();
    } else if (e.key === "Escape" && query) {
      setQuery("");
    }
  };

  useImperativeHandle(
    handleRef,
    (): CanvasHandle => ({
      getText: () => (selected ? (selected.body ?? "") : active().map((n) => `- ${titleOf(n)} (${listOf(n)})`).join("\n")),
      getJson: () => ({ notes: active() }),
      getSelection: () => null,
      hasSelection: () => false,
      setContent: () => {},
      flushEditor: () => editorRef.current?.saveNow(),
    }),
    [selected],
  );

  // Thousands of notes: the sidebar counts them once per change, not once per list and render.
  const counts = useMemo(() => sidebarCounts(live), [live]);
  // The counts know every list of the active notes already; the notes are not walked again.
  const lists = useMemo(() => listNames([...newLists, ...counts.lists.keys()], []), [newLists, counts]);
  const tags = [...counts.tags.keys()].sort();
  const count = (l: string) => counts.lists.get(l)?.items ?? 0;
  const dropOn = (list: string) => ({
    onDragOver: (e: DragEvent) => {
      if (e.dataTransfer.types.includes(NOTE_DRAG_TYPE)) e.preventDefault();
    },
    onDrop: (e: DragEvent) => {
      const id = e.dataTransfer.getData(NOTE_DRAG_TYPE);
      if (!id) return;
      e.preventDefault();
      const r = moveToList(id, list);
      if (!r.ok) toast(r.error, 5000);
    },
  });
  const entry = (s: NotesSection, label: string, n?: number, extra?: JSX.Element) => (
    <li key={label} className={sameSection(section, s) ? "on" : ""} {...(s.kind === "list" ? dropOn(s.list) : {})}>
      <button type="button" onClick={() => setSection(s)}>
        <span>{label}</span>
        {n !== undefined && <span className="count">{n}</span>}
      </button>
      {extra}
    </li>
  );

  const empty = (() => {
    if (query.trim()) return EMPTY_TEXTS.search;
    switch (section.kind) {
      case "reminders":
        return EMPTY_TEXTS.reminders;
      case "tasks":
      case "done":
        return EMPTY_TEXTS.tasks;
      case "trash":
        return EMPTY_TEXTS.trash;
      default:
        return live.length ? "This list is empty." : noNotesText();
    }
  })();

  return (
    <div className="notes-canvas" data-notes-canvas tabIndex={-1} onKeyDown={onKey}>
      <nav className="notes-side" aria-label="Notes sections">
        <ul>
          {entry({ kind: "all" }, "All Notes", live.length)}
          {entry({ kind: "reminders" }, "Reminders", counts.reminders)}
          {entry({ kind: "tasks" }, "Tasks", counts.openTasks)}
        </ul>
        <h4>Lists</h4>
        <ul data-notes-lists>
          {lists.map((l) =>
            entry(
              { kind: "list", list: l },
              l,
              count(l),
              <button type="button" className={`notes-list-del${listDelete.armed === l ? " armed" : ""}`} title={listDelete.armed === l ? `Press again to delete “${l}”` : `Delete “${l}”`} onClick={() => listDelete.press(l)}>
                {listDelete.armed === l ? "Delete?" : "✕"}
              </button>,
            ),
          )}
        </ul>
        {naming ? (
          <input
            className="notes-new-list"
            autoFocus
            value={newName}
            placeholder="List name"
            onChange={(e) => setNewName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && newName.trim()) {
                const name = newName.trim().toLowerCase();
                setNewLists((l) => (l.includes(name) ? l : [...l, name]));
                setNaming(false);
                setNewName("");
                setSection({ kind: "list", list: name });
              }
              if (e.key === "Escape") setNaming(false);
            }}
            onBlur={() => setNaming(false)}
          />
        ) : (
          <button type="button" className="notes-add-list" onClick={() => setNaming(true)}>
            + New list
          </button>
        )}
        {tags.length > 0 && (
          <>
            <h4>Tags</h4>
            <ul>{tags.map((t) => entry({ kind: "tag", tag: t }, `#${t}`, counts.tags.get(t)))}</ul>
          </>
        )}
        <ul className="notes-trash-entry">{entry({ kind: "trash" }, "Recently Deleted", items.length - live.length)}</ul>
      </nav>
      <section className="notes-list" aria-label={sectionTitle(section)}>
        <div className="notes-list-head">
          <input ref={search} type="search" placeholder="Search notes" value={query} onChange={(e) => setQuery(e.target.value)} aria-label="Search notes" />
          <button type="button" title="New note (Ctrl+N)" onClick={newNote}>
            ✎ New
          </button>
        </div>
        <h3>{sectionTitle(searching && section.kind !== "trash" ? { kind: "all" } : section)}</h3>
        {!hydrated && <p className="muted">Loading notes…</p>}
        {section.kind === "lists" && !query.trim() ? (
          <ul className="notes-rows">
            {lists.map((l) => (
              <li key={l}>
                <button type="button" onClick={() => setSection({ kind: "list", list: l })}>
                  <strong>{l}</strong>
                  <span className="muted">
                    {count(l)} item(s) · {counts.lists.get(l)?.open ?? 0} open
                  </span>
                </button>
              </li>
            ))}
          </ul>
        ) : shown.length ? (
          <ul className="notes-rows" data-notes-rows>
            {shown.slice(0, rows.shown).map((n) => (
              <li
                key={n.id}
                className={`${n.id === selectedId ? "on" : ""}${n.color ? ` c-${n.color}` : ""}`}
                draggable={n.deletedAt === undefined}
                onDragStart={(e) => {
                  e.dataTransfer.setData(NOTE_DRAG_TYPE, n.id);
                  e.dataTransfer.effectAllowed = "move";
                }}
                data-note-id={n.id}
              >
                {isTask(n) && n.deletedAt === undefined && <input type="checkbox" aria-label="Done" checked={n.done === true} onChange={(e) => update(n.id, { done: e.target.checked })} />}
                <button type="button" onClick={() => select(n.id)}>
                  <span className={`notes-row-title${n.done ? " done" : ""}`}>
                    {n.pinned ? <span className="notes-pin">Pinned · </span> : null}
                    {titleOf(n)}
                  </span>
                  <span className="muted notes-row-meta">
                    {[listOf(n) !== INBOX ? listOf(n) : "", isReminder(n) && Number.isFinite(effectiveAlarm(n)) ? `Remind ${whenText(new Date(effectiveAlarm(n)))}` : "", (n.body ?? "").split("\n").slice(1).join(" ").trim().slice(0, 80)]
                      .filter(Boolean)
                      .join(" · ")}
                  </span>
                </button>
              </li>
            ))}
            {rows.shown < shown.length && <li ref={rows.endRef} className="notes-more" aria-hidden="true" />}
          </ul>
        ) : (
          hydrated && <p className="notes-empty">{empty}</p>
        )}
      </section>
      <section className="notes-pane">
        {selected ? (
          selected.deletedAt !== undefined ? (
            <TrashedNote key={selected.id} note={selected} />
          ) : (
            <NoteEditor key={selected.id} note={selected} readOnly={false} editorRef={editorRef} focusOnOpen={fresh.current.has(selected.id)} />
          )
        ) : (
          <p className="notes-empty">{live.length ? "Pick a note, or press Ctrl+N for a new one." : noNotesText()}</p>
        )}
      </section>
    </div>
  );
}
