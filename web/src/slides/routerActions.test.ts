// Prompts routed by the real router kernel to the deck actions: which prompt
// reaches which action and the page event it sends.
import { afterEach, beforeEach, describe, expect, it } from "vitest";

const { registerAction, routePrompt, setForegroundRunner, setPromptLaneHost } = await import("../router");

const { setupRouterKernel } = await import("../router/lane");

const { resetRouter } = await import("../router/lane.test-support");
const { actionSpecErrors } = await import("../router/actions");
const { acted, onDomAction } = await import("../core/actionBus");
const { SLIDES_EVENTS } = await import("./events");
const { slideRouterActions } = await import("./routerActions");
const { SLIDE_ACTIONS, WHICH_SLIDE } = await import("./actions");

let sent: { name: string; detail: unknown }[] = [];
let offs: (() => void)[] = [];

beforeEach(async () => {
  sent = [];
  resetRouter();
  setForegroundRunner(() => {});
  setPromptLaneHost(null);
  for (const a of slideRouterActions()) registerAction(a);
  await setupRouterKernel();
  // A deck on screen: it takes every slides event.
  offs = SLIDES_EVENTS.map((name) => onDomAction(name, (ev) => (sent.push({ name, detail: (ev as CustomEvent).detail }), acted("done"))));
});

afterEach(() => {
  for (const off of offs) off();
  offs = [];
  setForegroundRunner(null);
  resetRouter();
});

const route = (prompt: string, surface = "slides") => routePrompt(prompt, { surface });

describe("the deck's router actions", () => {
  it("cover every deck action with a valid spec", () => {
    const specs = slideRouterActions();
    expect(specs.map((a) => a.id).sort()).toEqual(SLIDE_ACTIONS.map((a) => a.id).sort());
    for (const a of specs) expect(actionSpecErrors(a), a.id).toEqual([]);
  });

  it.each<[string, string, unknown]>([
    ["next slide", "halm:slide-nav", { kind: "next" }],
    ["previous", "halm:slide-nav", { kind: "prev" }],
    ["go to the first slide", "halm:slide-nav", { kind: "first" }],
    ["last slide", "halm:slide-nav", { kind: "last" }],
    ["go to slide 5", "halm:slide-nav", { kind: "goto", index: 4 }],
    ["add a text box", "halm:slide-action", { kind: "insert", value: "text" }],
    ["insert a graph", "halm:slide-action", { kind: "insert", value: "chart" }],
    ["edit the subtitle", "halm:slide-action", { kind: "edit-region", value: "subheading" }],
    ["duplicate this slide", "halm:slides-op", { op: "duplicate" }],
    ["delete this slide", "halm:slides-op", { op: "delete" }],
    ["make the text red", "halm:slide-format", { command: "color", value: "red" }],
    ["set the background to #111827", "halm:slide-format", { command: "background", value: "#111827" }],
    ["make the title bigger", "halm:slide-format", { command: "size", target: "title", sizeDelta: "up" }],
    ["set the title font size to 40", "halm:slide-format", { command: "size", target: "title", size: 40 }],
    ["shrink to fit", "halm:slide-format", { command: "fit" }],
    ["retitle slide 3 to Results", "halm:slides-op", { op: "retitle", heading: "Results", n: 3 }],
    ["rename the last slide to Questions", "halm:slides-op", { op: "retitle", heading: "Questions", n: -1 }],
    ["present", "halm:slide-action", { kind: "present" }],
    ["find “pricing”.", "halm:slides-find", { query: "pricing" }],
    ["highlight slides about hiring", "halm:slides-semantic", { instruction: "highlight slides about hiring" }],
  ])("%j sends its event", async (prompt, name, detail) => {
    const r = await route(prompt);
    expect(r.kind === "ran" ? r.actionId : r).toMatch(/^slides\./);
    expect(sent).toEqual([{ name, detail }]);
  });

  it("asks which slide when the number is missing, and leaves other canvases alone", async () => {
    expect(JSON.stringify(await route("go to slide"))).toContain(JSON.stringify(WHICH_SLIDE).slice(1, -1));
    expect(sent).toEqual([]);
    const r = await route("next slide", "sheet");
    expect(r.kind === "ran" ? r.actionId : r.kind).not.toMatch(/^slides\./);
  });
});
