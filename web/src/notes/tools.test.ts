import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { actionSpecErrors } from "../router/actions";
import { setAutoModeProbe, setConsentAsker, type ConsentRequest } from "../agent/tools";
import { findNoteByTitle, matchList } from "./find";
import { active, add, byId, firstLine, trash, trashed, update } from "./model";
import { _resetNotesForTests, setNotesClock } from "./model.test-support";
import { confirmDeleteList, deleteListPrompt, openByTitle, notesPromptActions } from "./promptActions";
import { _resetPromptActionsForTests } from "./promptActions.test-support";
import { setCaptureCardOpener } from "./review";
import { NOTES_TOOLS, notesToolTable } from "./tools";
import { searchNotes, sectionItems, sidebarCounts, sortedCopy, viewRows } from "./views";

const tool = (name: string) => notesToolTable().find((t) => t.def.name === name)!;
const run = async (name: string, input: Record<string, unknown>, context: "interactive" | "autonomous" = "interactive") => String(await tool(name).dispatch(input, { context }));

let restoreAuto: () => void;
beforeEach(() => {
  _resetNotesForTests();
  _resetPromptActionsForTests();
  restoreAuto = setAutoModeProbe(() => true);
});
afterEach(() => {
  restoreAuto();
  setCaptureCardOpener(null);
  setConsentAsker(null);
});

const task = (body: string, extra = {}) => add({ body, done: false, ...extra });

describe("findNoteByTitle", () => {
  it("refuses to guess between two open tasks", () => {
    task("call mom");
    task("call dad");
    expect(findNoteByTitle("call", "done").kind).toBe("ambiguous");
    expect(findNoteByTitle("CALL MOM ", "done")).toMatchObject({ kind: "match", item: { body: "call mom" } });
  });

  it.each([
    ["reopen", "match"],
    ["any", "ambiguous"],
    ["done", "ambiguous"],
  ] as const)("mode %s", (mode, want) => {
    add({ body: "pay rent", done: true });
    add({ body: "pay rent note" });
    expect(findNoteByTitle("pay rent", mode).kind).toBe(want);
  });

  it("falls back to every item in mode done when no open task matches, and ignores the trash", () => {
    add({ body: "wifi password" });
    const gone = add({ body: "wifi router" });
    trash(gone.id);
    expect(findNoteByTitle("wifi", "done")).toMatchObject({ kind: "match", item: { body: "wifi password" } });
    trash(active()[0].id);
    expect(findNoteByTitle("wifi", "done")).toMatchObject({ kind: "none" });
    expect(findNoteByTitle("", "any").kind).toBe("none");
  });
});

describe("the notes tools", () => {
  it("appends with the grammar and says when a reminder has no alarm", async () => {
    const a = await run(NOTES_TOOLS.append, { text: "todo buy milk to shopping list" });
    expect(a).toMatch(/^Added task "buy milk" \[note-[a-z0-9]+-[a-z0-9]{5}\] \(list: shopping\)\.$/);
    expect(active()[0]).toMatchObject({ list: "shopping", done: false });
    const r = await run(NOTES_TOOLS.append, { text: "remind me to call mom" });
    expect(r).toMatch(/^Added reminder "call mom" \[.+\] \(list: inbox · due "call mom" \(unparsed\)\)\. NO ALARM set — no time found in the text \(pass a time like "friday 4pm"\)\.$/);
    expect(await run(NOTES_TOOLS.append, { text: "  " })).toBe("Nothing to capture — pass `text`.");
  });

  it("stages on the review card when a user is there and auto mode is off; a background run adds", async () => {
    restoreAuto();
    restoreAuto = setAutoModeProbe(() => false);
    const shown: unknown[] = [];
    setCaptureCardOpener((p) => (shown.push(p), true));
    const staged = JSON.parse(await run(NOTES_TOOLS.append, { text: "note: gate code 4412", list: "Home" }));
    expect(staged).toMatchObject({ staged: true, item: { text: "note: gate code 4412", kind: "note", list: "home" } });
    expect(staged.next).toMatch(/^Do NOT say it was saved/);
    expect(active()).toHaveLength(0);
    expect(await run(NOTES_TOOLS.append, { text: "note: gate code 4412" }, "autonomous")).toMatch(/^Added note "gate code 4412"/);
  });

  it("lists with facets, open tasks first", async () => {
    add({ body: "idea" });
    add({ body: "done thing", done: true, list: "errands" });
    add({ body: "open thing", done: false, list: "errands", due: { string: "friday", hasTime: false } });
    const all = await run(NOTES_TOOLS.list, { list: "Errands", facet: "tasks" });
    expect(all.split("\n")).toEqual([
      "2 item(s):",
      expect.stringMatching(/^- \[note-.+\] open thing \(list: errands · open · due "friday"\)$/),
      expect.stringMatching(/^- \[note-.+\] done thing \(list: errands · done\)$/),
    ]);
    expect(await run(NOTES_TOOLS.list, { list: "errands", facet: "reminders" })).toBe('No reminders in list "errands".');
  });

  it("ticks by title and refuses ambiguity and unknown ids", async () => {
    task("call mom");
    task("call dad");
    expect(await run(NOTES_TOOLS.setDone, { title: "call" })).toBe('More than one item matches "call" — pass the exact id (use the list tool).');
    const done = await run(NOTES_TOOLS.setDone, { title: "call mom" });
    expect(done).toMatch(/^Marked "call mom" \[.+\] done\.$/);
    expect(await run(NOTES_TOOLS.setDone, { title: "call dad", done: false })).toBe('No completed item matching "call dad".');
    expect(await run(NOTES_TOOLS.setDone, { id: "note-x" })).toBe('No note with id "note-x".');
    expect(await run(NOTES_TOOLS.setDone, {})).toBe("Name the item: pass `id` or a `title` fragment.");
  });

  it("edits list, text and reminder, and names what changed", async () => {
    const n = add({ body: "dentist", remindAt: "2030-01-01T10:00:00.000Z", nextFireAt: "2030-01-01T10:00:00.000Z", snoozedTo: "2030-01-01T10:10:00.000Z" });
    expect(await run(NOTES_TOOLS.edit, { id: n.id, list: "Health", remind: "tomorrow 9am" })).toBe(`Edited "dentist" [${n.id}] (list → health, remind → tomorrow 9am; list: health).`);
    expect(byId(n.id)?.snoozedTo).toBeUndefined();
    expect(new Date(byId(n.id)!.nextFireAt!).getHours()).toBe(9);
    expect(await run(NOTES_TOOLS.edit, { id: n.id, remind: "off", text: "dentist at 9 #health" })).toBe(`Edited "dentist at 9 #health" [${n.id}] (text, reminder cleared; list: health).`);
    expect(byId(n.id)).toMatchObject({ tags: ["health"] });
    expect(byId(n.id)?.remindAt).toBeUndefined();
    expect(await run(NOTES_TOOLS.edit, { id: n.id, remind: "whenever" })).toBe('Couldn\'t parse a time from "whenever" — try something like "friday 4pm".');
    expect(await run(NOTES_TOOLS.edit, { id: n.id })).toBe("Nothing to change — pass `list`, `text`, and/or `remind`.");
  });

  it("removes to Recently Deleted", async () => {
    const n = add({ body: "" });
    expect(await run(NOTES_TOOLS.remove, { id: n.id })).toBe(`Moved "(empty note)" [${n.id}] to Recently Deleted (restorable for 30 days).`);
    expect(trashed()).toHaveLength(1);
  });
});

describe("deleting a list through the tool", () => {
  const asked: ConsentRequest[] = [];
  beforeEach(() => {
    asked.length = 0;
  });

  it("plans, asks on the card with the titles, and trashes on approval", async () => {
    const a = add({ body: "pasta", list: "recipes" });
    const b = add({ body: "soup", list: "recipes" });
    add({ body: "keep", list: "other" });
    const plan = JSON.parse(await run(NOTES_TOOLS.deleteList, { list: "recipe" }));
    expect(plan).toMatchObject({ confirm_required: true, list: "recipes", wouldDelete: 2, ids: [a.id, b.id].sort() });
    expect(plan.note).toBe('This moves all 2 note(s) in "recipes" to Recently Deleted (restorable for 30 days). Tell the user the count and the list name, get an explicit yes, then call again with confirmed:true and these ids.');
    expect(JSON.parse(await run(NOTES_TOOLS.deleteList, { list: "recipes", confirmed: true })).note).toMatch(/^Confirm the exact set first: /);

    setConsentAsker(async (req) => {
      asked.push(req);
      return asked.length === 1 ? "(user cancelled this tool call)" : req.dispatch(req.args);
    });
    expect(await run(NOTES_TOOLS.deleteList, { list: "recipes", confirmed: true, ids: plan.ids })).toBe("(user cancelled this tool call)");
    expect(asked[0].tool.description).toMatch(/^Deletes the list “recipes”: moves its 2 note\(s\) to Recently Deleted — (“pasta”, “soup”|“soup”, “pasta”)\.$/);
    expect(active()).toHaveLength(3);
    const done = JSON.parse(await run(NOTES_TOOLS.deleteList, { list: "recipes", confirmed: true, ids: plan.ids }));
    expect(done).toEqual({ ok: true, list: "recipes", deleted: 2, note: 'Moved 2 note(s) in "recipes" to Recently Deleted — the user can restore them from there for 30 days.' });
    expect(trashed().map((n) => n.body).sort()).toEqual(["pasta", "soup"]);
  });

  it("deletes nothing when the list gained a note, before or during the card", async () => {
    const a = add({ body: "pasta", list: "recipes" });
    const plan = JSON.parse(await run(NOTES_TOOLS.deleteList, { list: "recipes" }));
    const late = add({ body: "stew", list: "recipes" });
    const changed = JSON.parse(await run(NOTES_TOOLS.deleteList, { list: "recipes", confirmed: true, ids: plan.ids }));
    expect(changed).toMatchObject({ confirm_required: true, deleted: 0, ids: [a.id, late.id].sort() });
    expect(changed.note).toBe('"recipes" changed since you asked — it holds 2 note(s) now and some were never shown to the user. NOTHING was deleted. Re-confirm the new count with them, then call again with these ids.');

    setConsentAsker(async (req) => {
      add({ body: "pie", list: "recipes" });
      return req.dispatch(req.args);
    });
    const during = JSON.parse(await run(NOTES_TOOLS.deleteList, { list: "recipes", confirmed: true, ids: changed.ids }));
    expect(during).toMatchObject({ confirm_required: true, deleted: 0, wouldDelete: 3 });
    expect(trashed()).toHaveLength(0);
  });

  it.each([
    ["inbox", "Inbox is the default list, not a folder — it can’t be deleted. Move or delete the notes in it instead."],
    ["nowhere", "There’s no list called “nowhere”."],
  ])("refuses %s", async (list, error) => {
    add({ body: "x" });
    expect(JSON.parse(await run(NOTES_TOOLS.deleteList, { list }))).toEqual({ error, deleted: 0 });
  });

  it("matches a list by a trailing s only when exactly one fits", () => {
    add({ body: "a", list: "recipes" });
    expect(matchList("recipe")).toBe("recipes");
    add({ body: "b", list: "recipe" });
    expect(matchList("recipe")).toBe("recipe");
    expect(matchList("recipess")).toBe("recipes");
  });
});

describe("the prompt actions", () => {
  const action = (id: string) => notesPromptActions().find((a) => a.id === id)!;
  const matches = (id: string, text: string) => action(id).patterns!.some((p) => (typeof p === "object" && "pattern" in p ? new RegExp(p.pattern) : new RegExp(p as RegExp)).test(text));

  it.each([
    ["notes.quick_add", ["note: buy milk", "todo call mom", "remind me to submit expenses friday 4pm"]],
    ["notes.set_done", ["tick call mom done", "mark buy milk done", "check off submit expenses", "reopen call mom"]],
    ["notes.delete_list", ["delete the recipes list", "empty my shopping folder", "delete all my errand notes", "clear everything in projects"]],
    ["notes.open.by_title", ["open my note about groceries", "show the wifi note"]],
    ["notes.show.tasks", ["show my tasks", "what's open", "my to-do list"]],
    ["notes.show.reminders", ["show my reminders", "what's due"]],
    ["notes.show.lists", ["show my lists", "what lists do i have"]],
    ["notes.show.list", ["show shopping list", "open my errands list"]],
    ["notes.show.done", ["show done tasks", "show completed"]],
    ["notes.delete_item", ["delete the note wifi password", "get rid of my task call mom"]],
  ])("%s hears its examples", (id, examples) => {
    for (const e of examples) expect(matches(id, e), e).toBe(true);
  });

  it("every action is registrable", () => {
    for (const a of notesPromptActions()) expect(actionSpecErrors(a), a.id).toEqual([]);
  });

  it("ticks nothing when two tasks match", async () => {
    task("call mom");
    task("call dad");
    const out = await action("notes.set_done").handler!({ title: "call", done: true }, {} as never);
    expect(out).toEqual({ kind: "tell", msg: 'More than one task matches "call" — be more specific.' });
    expect(active().every((n) => n.done === false)).toBe(true);
  });

  it("deletes a list after yes, and asks again when it changed in between", () => {
    add({ body: "pasta", list: "recipes" });
    expect(deleteListPrompt("recipe")).toEqual({ kind: "ask", msg: 'Delete 1 note(s) in “recipes”? They go to Recently Deleted and can be restored for 30 days. Say "yes" to confirm.', options: ["Yes", "Cancel"] });
    add({ body: "stew", list: "recipes" });
    expect(confirmDeleteList()).toMatchObject({ kind: "ask", msg: '“recipes” changed while I was asking — it has 2 note(s) now, and I only had your yes for the earlier ones. Nothing was deleted. Delete all of them? Say "yes" to confirm.' });
    expect(trashed()).toHaveLength(0);
    expect(confirmDeleteList()).toEqual({ kind: "acted", note: "Moved 2 note(s) in “recipes” to Recently Deleted — restorable for 30 days", receipt: undefined });
    expect(trashed()).toHaveLength(2);
    expect(deleteListPrompt("")).toEqual({ kind: "tell", msg: "Which list? Try “delete the recipes list”." });
  });

  it("single-item delete and open resolve nothing from pronouns and quantifiers", async () => {
    add({ body: "this and that" });
    for (const w of ["all", "this", "it", "everything"]) expect((await action("notes.delete_item").handler!({ title: w }, {} as never)) as { kind: string }).toMatchObject({ kind: "tell" });
    expect(active()).toHaveLength(1);
    expect(openByTitle("nothing like it")).toEqual({ kind: "tell", msg: 'No note about "nothing like it".' });
  });
});

describe("search and views", () => {
  it.each([
    [undefined, ""],
    ["", ""],
    ["  \n\t\n", ""],
    ["milk", "milk"],
    ["\n\n  buy milk \nand bread", "buy milk"],
    ["last line only\n", "last line only"],
    ["\n\nend", "end"],
  ])("the title line of %j is %j", (body, want) => expect(firstLine(body)).toBe(want));

  it("counts the sidebar in one pass: lists with open tasks, tags, reminders and open tasks", () => {
    add({ body: "milk", list: "Shopping", done: false, tags: ["home"] });
    add({ body: "eggs", list: "shopping", done: true });
    add({ body: "call", remindAt: "2030-01-01T00:00:00.000Z", tags: ["home", "phone"] });
    const c = sidebarCounts(active());
    expect([...c.lists]).toEqual([["shopping", { items: 2, open: 1 }], ["inbox", { items: 1, open: 0 }]]);
    expect([...c.tags]).toEqual([["home", 2], ["phone", 1]]);
    expect([c.reminders, c.openTasks]).toEqual([1, 1]);
  });

  it("scores title 3, tag 2, body 1 and drops an item missing a word", () => {
    const t0 = Date.now();
    const body = add({ body: "misc\nmilk is in the body" });
    const tag = add({ body: "errands\n#milk", tags: ["milk"] });
    const title = add({ body: "milk run" });
    add({ body: "milk only, no bread" });
    expect(searchNotes([body, tag, title], "milk").map((n) => n.id)).toEqual([title.id, tag.id, body.id]);
    expect(searchNotes(active(), "milk run").map((n) => n.id)).toEqual([title.id]);
    // Within a score the latest change comes first, whatever order the list was in; a saved body is searched as saved.
    setNotesClock(() => 1000);
    const older = update(body.id, { body: "misc\nmilk again" })!;
    setNotesClock(() => 2000);
    const newer = add({ body: "more\nmilk here" });
    setNotesClock(null);
    expect(searchNotes([older, newer], "MILK").map((n) => n.id)).toEqual([newer.id, older.id]);
    expect(searchNotes([older, newer], "again").map((n) => n.id)).toEqual([older.id]);
    expect(t0).toBeGreaterThan(0);
  });

  it("copies a list already in order, or in strict reverse order, as a stable sort would", () => {
    type Row = [number, string];
    const newestFirst = (a: Row, b: Row) => b[0] - a[0];
    const cases: Row[][] = [
      [],
      [[1, "a"]],
      [[3, "a"], [2, "b"], [1, "c"]],
      [[1, "a"], [2, "b"], [3, "c"]],
      // Reversed but for a tie: flipping the whole list would swap the tied rows.
      [[1, "a"], [1, "b"], [2, "c"]],
      [[3, "a"], [3, "b"], [1, "c"]],
      [[2, "a"], [3, "b"], [1, "c"]],
      [[1, "a"], [3, "b"], [2, "c"], [4, "d"]],
    ];
    for (const rows of cases) {
      const got = sortedCopy(rows, newestFirst);
      expect(got).toEqual([...rows].sort(newestFirst));
      expect(got).not.toBe(rows);
    }
  });

  it("sorts pinned first, tasks open first, reminders soonest first, and gives rows", () => {
    const a = add({ body: "a" });
    const p = add({ body: "pinned", pinned: true });
    expect(sectionItems({ kind: "all" })[0].id).toBe(p.id);
    add({ body: "late", remindAt: "2030-01-02T00:00:00.000Z", nextFireAt: "2030-01-02T00:00:00.000Z" });
    add({ body: "soon", remindAt: "2030-01-03T00:00:00.000Z", nextFireAt: "2030-01-03T00:00:00.000Z", snoozedTo: "2030-01-01T00:00:00.000Z" });
    expect(viewRows("reminders").map((r) => r.title)).toEqual(["soon", "late"]);
    add({ body: "t1", done: true, list: "Work" });
    add({ body: "t2", done: false, list: "work" });
    expect(viewRows("tasks").map((r) => [r.title, r.task])).toEqual([["t2", "open"], ["t1", "done"]]);
    expect(viewRows("lists")).toEqual([{ list: "inbox", items: 4, open: 0 }, { list: "work", items: 2, open: 1 }]);
    expect(viewRows("list", { list: "work" }).map((r) => r.list)).toEqual(["work", "work"]);
    expect(a.id).toBeTruthy();
  });
});

describe("the quick capture", () => {
  it("saves at once, or opens the review card pre-filled from the page when the words point at it", async () => {
    const { quickAdd } = await import("./functions");
    const shown: unknown[] = [];
    setCaptureCardOpener((p) => (shown.push(p), true));
    const page = () => ({ pluginType: "doc", pageId: "p1", title: "Plan", text: "Ship on Friday", selection: "the launch checklist" });
    const saved = await quickAdd({ text: "todo buy milk" }, {}, page);
    expect(saved).toMatchObject({ ok: true, text: 'Added task "buy milk"' });
    expect(active()[0].source).toEqual({ pluginType: "doc", pageId: "p1", title: "Plan", snippet: "the launch checklist" });
    const staged = await quickAdd({ text: "remind me about this friday 4pm" }, {}, page);
    expect(staged).toEqual({ ok: true, text: "Capturing with the current context — review and save. The reminder time carries over." });
    expect(shown[0]).toMatchObject({ text: "the launch checklist this friday 4pm", kind: "reminder", list: "inbox" });
    expect(await quickAdd({ text: " " })).toEqual({ ok: false, text: "Nothing to capture — say what to note." });
  });
});
