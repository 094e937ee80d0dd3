// Prompts routed by the real router kernel to the sheet actions: which prompt
// reaches which action, the page event each sends, what is asked for when an
// argument is missing, and the notice when no sheet takes the event.
import { afterEach, beforeEach, describe, expect, it } from "vitest";

const { registerAction, routePrompt, setForegroundRunner, setPromptLaneHost } = await import("../router");

const { setupRouterKernel } = await import("../router/lane");

const { resetRouter } = await import("../router/lane.test-support");
const { actionSpecErrors } = await import("../router/actions");
const { acted, onDomAction } = await import("../core/actionBus");
const { sheetRouterActions, NO_SHEET_OPEN, NO_SHEET_TO_SEARCH, TAB_NAME, WHICH_COLOUR, FIND_WHAT, HIGHLIGHT_WHAT } = await import("./routerActions");

const EVENTS = ["halm:sheet-op", "halm:sheet-tab-op", "halm:sheet-format", "halm:sheet-find", "halm:sheet-semantic"];
let sent: { name: string; detail: unknown }[] = [];
let offs: (() => void)[] = [];
let agent: string[] = [];

/** A sheet editor on screen: it takes every sheet event. */
function sheetOnScreen(): void {
  offs = EVENTS.map((name) => onDomAction(name, (ev) => (sent.push({ name, detail: (ev as CustomEvent).detail }), acted("done"))));
}

beforeEach(async () => {
  sent = [];
  agent = [];
  resetRouter();
  setForegroundRunner((prompt) => void agent.push(prompt));
  setPromptLaneHost(null);
  for (const a of sheetRouterActions()) registerAction(a);
  await setupRouterKernel();
});

afterEach(() => {
  for (const off of offs) off();
  offs = [];
  setForegroundRunner(null);
  resetRouter();
});

const route = (prompt: string, surface = "sheet") => routePrompt(prompt, { surface });

describe("the sheet's router actions", () => {
  it("are valid action specs", () => {
    for (const a of sheetRouterActions()) expect(actionSpecErrors(a), a.id).toEqual([]);
  });

  it.each<[string, string, unknown]>([
    ["insert a row", "halm:sheet-op", { op: "insert-row", position: "below" }],
    ["insert row above", "halm:sheet-op", { op: "insert-row", position: "above" }],
    ["delete this row", "halm:sheet-op", { op: "delete-rows" }],
    ["add a column before", "halm:sheet-op", { op: "insert-col", position: "before" }],
    ["insert a column", "halm:sheet-op", { op: "insert-col", position: "after" }],
    ["remove the column", "halm:sheet-op", { op: "delete-cols" }],
    ["add a sheet", "halm:sheet-tab-op", { kind: "add" }],
    ["rename sheet to Q3", "halm:sheet-tab-op", { kind: "rename", name: "Q3" }],
    ["make the text red", "halm:sheet-format", { command: "color", value: "red" }],
    ["set the background to #fff59d", "halm:sheet-format", { command: "background", value: "#fff59d" }],
    ["find “revenue”.", "halm:sheet-find", { query: "revenue" }],
    ["highlight cells containing overdue", "halm:sheet-find", { query: "overdue" }],
    ["highlight the overdue rows", "halm:sheet-semantic", { instruction: "highlight the overdue rows" }],
    ["mark rows where the amount is negative", "halm:sheet-semantic", { instruction: "mark rows where the amount is negative" }],
  ])("%j sends its event", async (prompt, name, detail) => {
    sheetOnScreen();
    const r = await route(prompt);
    expect(r.kind).toBe("ran");
    expect(sent).toEqual([{ name, detail }]);
  });

  it("stages deleting a tab for a yes or no before anything is sent", async () => {
    sheetOnScreen();
    const r = await route("delete this sheet");
    expect(r).toMatchObject({ kind: "staged", actionId: "sheet.delete_tab" });
    expect(sent).toEqual([]);
  });

  it.each<[string, string]>([
    ["rename the sheet", TAB_NAME],
    ["make the text", WHICH_COLOUR],
    ["find", FIND_WHAT],
    ["highlight rows about", HIGHLIGHT_WHAT],
  ])("%j asks for what is missing and sends nothing", async (prompt, question) => {
    sheetOnScreen();
    expect(JSON.stringify(await route(prompt))).toContain(JSON.stringify(question).slice(1, -1));
    expect(sent).toEqual([]);
  });

  it("tells the user when no sheet takes the event", async () => {
    expect(JSON.stringify(await route("insert a row"))).toContain(NO_SHEET_OPEN);
    expect(JSON.stringify(await route("find revenue"))).toContain(NO_SHEET_TO_SEARCH);
  });

  it("leaves other canvases' prompts alone", async () => {
    const r = await route("insert a row", "doc");
    expect(r.kind === "ran" ? r.actionId : r.kind).not.toMatch(/^sheet\./);
  });
});
