// The Notes canvas as a user meets it: empty states, a new note left empty,
// the list delete's second press, search, and restoring from the trash.
import { act, createRef } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { CanvasHandle } from "../canvas/registry";
import { useToast } from "../core/toast";
import type { Page } from "../store/schema";
import NotesCanvas from "./NotesCanvas";
import { active, add, allItems, byId, trash, trashed, useNotes } from "./model";
import { _resetNotesForTests } from "./model.test-support";
import { noNotesText, useNotesSection } from "./views";

let root: Root;
let host: HTMLDivElement;
const handle = createRef<CanvasHandle>();

async function mount() {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root.render(<NotesCanvas page={{ id: "g-notes" } as Page} readOnly={false} handleRef={handle} />));
}
const q = <T extends Element = HTMLElement>(css: string) => host.querySelector(css) as T | null;
const button = (text: string) => [...host.querySelectorAll("button")].find((b) => b.textContent?.startsWith(text)) ?? null;
const click = async (el: Element | null) => act(async () => void (el as HTMLElement).click());
const key = async (k: string, opts: KeyboardEventInit = {}) =>
  act(async () => void q("[data-notes-canvas]")!.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, ...opts })));
const toastText = () => useToast.getState().message;

beforeEach(() => {
  _resetNotesForTests();
  useNotes.setState({ hydrated: true });
  useNotesSection.setState({ section: { kind: "all" } });
  useToast.setState({ message: "", visible: false });
});
afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
});

describe("the Notes canvas", () => {
  it("says how to start when there are no notes, and each section has its empty text", async () => {
    await mount();
    expect(q(".notes-list")!.textContent).toContain(noNotesText());
    await click(button("Reminders"));
    expect(q(".notes-list")!.textContent).toContain("No reminders. Add one with ⏰ in a note, or say “remind me…”.");
    await click(button("Recently Deleted"));
    expect(q(".notes-list")!.textContent).toContain("Nothing here. Deleted notes are kept for 30 days.");
  });

  it("drops a new note left empty when another note is picked", async () => {
    const kept = add({ body: "groceries\nmilk" });
    await mount();
    await key("n", { ctrlKey: true });
    expect(allItems()).toHaveLength(2);
    expect(q(".notes-prose")).not.toBeNull();
    await click(q(`[data-note-id="${kept.id}"] button`));
    expect(allItems().map((n) => n.id)).toEqual([kept.id]);
  });

  it("deletes a list on the second press, and not when it changed in between", async () => {
    add({ body: "pasta", list: "recipes" });
    await mount();
    const del = () => q<HTMLButtonElement>('[data-notes-lists] li:nth-child(2) .notes-list-del');
    await click(del());
    expect(del()!.textContent).toBe("Delete?");
    add({ body: "stew", list: "recipes" });
    await click(del());
    expect(toastText()).toBe("“recipes” changed while you were deciding — 2 notes now. Nothing was deleted; press Delete again to confirm.");
    expect(trashed()).toHaveLength(0);
    await click(del());
    expect(toastText()).toBe("Moved 2 note(s) in “recipes” to Recently Deleted");
    expect(trashed()).toHaveLength(2);
    await click(q('[data-notes-lists] li:nth-child(1) .notes-list-del'));
    expect(toastText()).toBe("Inbox is the default list, not a folder — it can’t be deleted. Move or delete the notes in it instead.");
  });

  it("searches by score and clears the search with Escape", async () => {
    add({ body: "body only\nthe word milk" });
    add({ body: "milk run" });
    add({ body: "unrelated" });
    await mount();
    const input = q<HTMLInputElement>('input[type="search"]')!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, "milk");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect([...host.querySelectorAll(".notes-row-title")].map((t) => t.textContent)).toEqual(["milk run", "body only"]);
    await key("Escape");
    expect(host.querySelectorAll(".notes-row-title")).toHaveLength(3);
  });

  it("restores from Recently Deleted, clearing an alarm already past", async () => {
    const n = add({ body: "old alarm", remindAt: "2020-01-01T00:00:00.000Z", nextFireAt: "2020-01-01T00:00:00.000Z" });
    trash(n.id);
    useNotesSection.setState({ section: { kind: "trash" } });
    await mount();
    await click(q(`[data-note-id="${n.id}"] button`));
    await click(button("Restore"));
    expect(byId(n.id)).toMatchObject({ remindAt: "2020-01-01T00:00:00.000Z" });
    expect(byId(n.id)?.nextFireAt).toBeUndefined();
    expect(byId(n.id)?.deletedAt).toBeUndefined();
    expect(toastText()).toBe("Restored");
    expect(active()).toHaveLength(1);
  });

  it("makes a note given a checklist a task, titled by its words, with its reminder kept", async () => {
    const n = add({ body: "call the plumber", remindAt: "2030-01-01T09:00:00.000Z", nextFireAt: "2030-01-01T09:00:00.000Z" });
    await mount();
    await click(q(`[data-note-id="${n.id}"] button`));
    await click(button("☑ Tasks"));
    await act(async () => handle.current!.flushEditor!());
    expect(byId(n.id)).toMatchObject({ done: false, remindAt: "2030-01-01T09:00:00.000Z" });
    expect(byId(n.id)?.body?.trim()).toBe("[ ] call the plumber");
    expect(q(`[data-note-id="${n.id}"] .notes-row-title`)!.textContent).toBe("call the plumber");
    const tasks = button("Tasks")!;
    expect(tasks.querySelector(".count")!.textContent).toBe("1");
    await click(tasks);
    expect([...host.querySelectorAll(".notes-row-title")].map((t) => t.textContent)).toEqual(["call the plumber"]);
  });

  it("searches every note from any section, and the trash on its own", async () => {
    add({ body: "milk run" });
    const gone = add({ body: "milk old" });
    trash(gone.id);
    useNotesSection.setState({ section: { kind: "tasks" } });
    await mount();
    const search = async (text: string) =>
      act(async () => {
        const input = q<HTMLInputElement>('input[type="search"]')!;
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, text);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
    await search("milk");
    expect([...host.querySelectorAll(".notes-row-title")].map((t) => t.textContent)).toEqual(["milk run"]);
    await click(button("Recently Deleted"));
    await search("milk");
    expect([...host.querySelectorAll(".notes-row-title")].map((t) => t.textContent)).toEqual(["milk old"]);
  });

  it("puts the focus in the new note's text after “✎ New”", async () => {
    await mount();
    await click(button("✎ New"));
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(document.activeElement?.closest(".notes-prose")).not.toBeNull();
  });
});
