import { describe, expect, it } from "vitest";
import { extractArguments } from "./argumentExtractor";
import { Kernel } from "./kernel";
import type { ActionSpec, InputSchema } from "./types";

function action(id: string, examples: string[], inputSchema: InputSchema): ActionSpec {
  return {
    id, surface: "*", label: id, description: `the ${id} action of the tests here`, examples, flow: "in", inputSchema,
    effects: [{ kind: "read", scope: "test", reversibility: "free" }],
    handler: () => ({ kind: "acted" }),
  };
}

const rename = action("workspace.rename", ["rename this workspace to Travel", "rename the workspace to Home stuff", "call this workspace Work"], {
  properties: { title: { type: "string", description: "The new title." } },
  required: ["title"],
});
const forward = action("email.forward", ["forward this to ann@example.org", "forward the mail", "send this on to bob"], {
  properties: { to: { type: "string", description: "Who gets it." } },
  required: ["to"],
});
const open = action("browser.open_url", ["open example.org", "open https://example.org/docs", "go to the website example.org"], {
  properties: { url: { type: "string", description: "The address." } },
  required: ["url"],
});
const select = action("sheet.select", ["select A1:C10", "select all", "select B2"], {
  properties: { range: { type: "string", description: "A range such as A1:C10, or all." } },
  required: ["range"],
});
const scroll = action("app.scroll", ["scroll up", "scroll down", "page down"], {
  properties: { direction: { type: "string", enum: ["up", "down"], description: "up or down." } },
  required: ["direction"],
});
const slide = action("slides.goto", ["go to slide 3", "go to the Budget tab", "go to #2"], {
  properties: { target: { type: "string", description: "A number or a name." } },
  required: ["target"],
});
const page = action("page.create", ["new page", "create a page called Plans", "make a new doc"], {
  properties: { title: { type: "string", description: "Its title." }, count: { type: "integer" } },
});
const search = action("tabs.find", ["find the docs tab", "search tabs", "look for a tab"], {
  properties: { query: { type: "string", description: "Words of the tab's title or address." } },
  required: ["query"],
});

describe("the argument extractor", () => {
  it.each<[string, ActionSpec, string, Record<string, unknown>, Record<string, unknown>]>([
    ["the rest beyond an example's words", rename, "rename this workspace to Kiln notes", {}, { title: "Kiln notes" }],
    ["an address for a recipient", forward, "forward this to maya@studio.example please", {}, { to: "maya@studio.example" }],
    ["a link without its scheme", open, "open docs.example.org/guide now", {}, { url: "docs.example.org/guide" }],
    ["a range, upper-cased", select, "select b2:d40", {}, { range: "B2:D40" }],
    ["the one allowed word the text holds", scroll, "scroll down a bit", {}, { direction: "down" }],
    ["a quoted value", slide, "go to “Q3 numbers”", {}, { target: "Q3 numbers" }],
    ["a value labelled by its name", page, "new page titled Field plan", {}, { title: "Field plan" }],
    ["a lone number for a number", page, "make 3 new pages", {}, { count: 3 }],
    ["a query after for", search, "look for the pricing tab", {}, { query: "the pricing tab" }],
    ["nothing it was given", rename, "rename this workspace to Kiln", { title: "Given" }, {}],
    ["nothing from text sharing no example's words", rename, "Kiln notes please", {}, {}],
    ["no value where only lead words remain", rename, "rename this workspace to", {}, {}],
    ["no word where two allowed words appear", scroll, "scroll up and down", {}, {}],
    ["no number where two appear", page, "make 3 pages of 4", {}, {}],
  ])("takes %s", async (_what, a, prompt, known, want) => {
    expect(await extractArguments(a, prompt, known)).toEqual(want);
  });

  it("fills the router's arguments so a short command runs instead of asking", async () => {
    const ask = new Kernel();
    const fills = new Kernel({ extractor: extractArguments });
    for (const k of [ask, fills]) k.register({ ...rename, patterns: [{ pattern: /^rename this workspace to .+$/i }] });
    const prompt = "rename this workspace to Kiln notes";
    const asked = await ask.dispatch({ prompt, context: { surface: "home" } });
    expect(asked.decision).toMatchObject({ kind: "ask", question: "workspace.rename — what should the title be?" });
    const r = await fills.dispatch({ prompt, context: { surface: "home" } });
    expect(r.decision.kind).toBe("dispatch");
    expect(r.decision.primary!.args).toEqual({ title: "Kiln notes" });
  });
});
