/// <reference types="node" />
import { execFileSync } from "node:child_process";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { answeringAdapter, say } from "../test/scriptedAdapter";
import * as P from "../commands/projects";
import {
  approveOutline,
  assertReplanStands,
  draftOutline,
  outlineDiff,
  proposalAnswer,
  proposeReplanFromBrief,
  proposeReplanFromInstruction,
  proposeReplanFromYaml,
  reviseOutline,
  type OutlineModel,
} from "./outline";
import { parseTemplate } from "./template";
import type { DocProject, ResearchServices } from "./project";
import { heldReply, provideReplySurface } from "../agent/replyHolds";
import { _resetReplyHoldsForTests } from "../agent/replyHolds.test-support";
import { DISCARDED, REPLY_OPTIONS } from "./proposalHold";
import { MOVED_ON, NO_REPLY_SURFACE, OFF_SCREEN, researchToolTable } from "./tools";

const OUTLINE = `id: queue-choice
version: 1
name: Queue choice
output: { format: doc }
sections:
  - { id: needs, title: Needs, order: 1 }
  - { id: options, title: Options, order: 2, depends_on: [needs] }
  - { id: pick, title: Pick, order: 3, depends_on: [options] }
`;

function scripted(answers: Array<{ text: string; stop?: string }>): OutlineModel & { asked: string[] } {
  const asked: string[] = [];
  return { asked, complete: async (r) => (asked.push(r.user), answers.shift() ?? { text: "" }) };
}

describe("drafting an outline", () => {
  it("repairs a schema failure once, with the error and the previous YAML", async () => {
    const m = scripted([{ text: "```yaml\n" + OUTLINE + "colour: red\n```" }, { text: OUTLINE }]);
    const p = await draftOutline("choose a message queue", m, 0);
    expect(p.template.sections.map((s) => s.id)).toEqual(["needs", "options", "pick"]);
    expect(m.asked[1]).toMatch(/^Your previous YAML failed schema validation\. Fix it and return the\ncorrected YAML only\.\n\nValidation errors:\n.*colour[\s\S]*\n\nYour previous YAML:\nid: queue-choice/);
    expect(proposalAnswer(p)).toMatch(/^Proposed “Queue choice” — 3 sections — and put it on screen/);
    expect(p.expiresAt).toBe(10 * 60 * 1000);
  });

  it.each([
    ["an empty intent", "  ", [], "Say what the project should produce."],
    ["a cut-off answer", "x", [{ text: "id: a", stop: "length" }], "the model ran out of room before finishing the outline — try a shorter description, or fewer sections"],
    ["an empty answer", "x", [{ text: "```\n```" }], "the model returned nothing"],
    ["a repair that fails too keeps the first error", "x", [{ text: "id: 1bad" }, { text: "still: bad" }], /^template YAML parse: .*id/],
  ])("fails on %s", async (_, intent, answers, fault) => {
    await expect(draftOutline(intent, scripted(answers as never), 0)).rejects.toThrow(fault);
  });

  it("revises with the current outline and the instruction", async () => {
    const m = scripted([{ text: OUTLINE }, { text: OUTLINE.replace("name: Queue choice", "name: Queue pick") }]);
    const p = await reviseOutline(await draftOutline("q", m, 0), "call it Queue pick", m, 5);
    expect(p.template.name).toBe("Queue pick");
    expect(m.asked[1]).toContain("Revise it per this instruction, and return the FULL corrected YAML only:\ncall it Queue pick");
  });
});

describe("re-plans", () => {
  const base = parseTemplate(OUTLINE);
  it.each([
    ["a section added and one removed", OUTLINE.replace("  - { id: pick, title: Pick, order: 3, depends_on: [options] }", "  - { id: risks, title: Risks, order: 3 }"), { added: ["risks"], removed: ["pick"], changed: [], reordered: false }],
    ["a title changed", OUTLINE.replace("title: Options,", "title: Choices,"), { added: [], removed: [], changed: ["options"], reordered: false }],
    ["two sections swapped", OUTLINE.replace("order: 1 }", "order: 9 }"), { added: [], removed: [], changed: [], reordered: true }],
  ])("%s", (_, next, want) => expect(outlineDiff(base, parseTemplate(next))).toEqual(want));

  it("proposes a new version from a template brief and refuses an unchanged answer", async () => {
    const m = scripted([{ text: OUTLINE.replace("title: Options,", "title: Choices,") }, { text: OUTLINE }]);
    const p = await proposeReplanFromBrief(OUTLINE, "A one-page comparison.", m);
    expect(p.template.version).toBe(2);
    expect(p.reResearch).toEqual(["options"]);
    expect(m.asked[0]).toContain("The reusable format + structure this deliverable must follow is now: A one-page comparison.");
    await expect(proposeReplanFromBrief(OUTLINE, "same", m)).rejects.toThrow("the outline came back unchanged — say what should differ");
  });

  it("proposes from an instruction, and from edited YAML that must differ and parse", async () => {
    const m = scripted([{ text: OUTLINE.replace("  - { id: pick, title: Pick, order: 3, depends_on: [options] }", "  - { id: risks, title: Risks, order: 3 }") }]);
    const p = await proposeReplanFromInstruction(OUTLINE, "replace Pick with Risks", m);
    expect(p.diff).toEqual({ added: ["risks"], removed: ["pick"], changed: [], reordered: false });
    expect(m.asked[0]).toContain("Revise it per this instruction. Keep the ids of sections that survive.\nreplace Pick with Risks");
    await expect(proposeReplanFromInstruction(OUTLINE, "  ", m)).rejects.toThrow("Say what should change in the outline.");

    const edited = proposeReplanFromYaml(OUTLINE, "```yaml\n" + OUTLINE.replace("title: Options,", "title: Choices,") + "\n```");
    expect(edited).toMatchObject({ baseYaml: OUTLINE, reResearch: ["options"], template: { version: 2 } });
    expect(() => proposeReplanFromYaml(OUTLINE, OUTLINE)).toThrow("nothing changed in the outline");
    expect(() => proposeReplanFromYaml(OUTLINE, "id: x\nunknown_key: 1")).toThrow();
  });

  it("a proposal made against an outline that changed since is refused", () => {
    const p = proposeReplanFromYaml(OUTLINE, OUTLINE.replace("title: Options,", "title: Choices,"));
    expect(() => assertReplanStands(p, OUTLINE)).not.toThrow();
    expect(() => assertReplanStands(p, OUTLINE.replace("title: Pick,", "title: Choose,"))).toThrow(
      "the outline changed since this proposal was made — propose it again against the current outline",
    );
  });
});

describe("approving an outline on the real core", () => {
  let shell: ConsoleShell;
  beforeAll(async () => {
    shell = await installConsoleShell();
  }, 60_000);
  afterAll(async () => {
    await shell?.remove();
  });
  const services: ResearchServices = {
    hubText: () => ({ complete: async () => '{"completeness":1,"groundedness":1}' }),
    hubModel: () => answeringAdapter(() => say("Drafted text with 2 figures.")),
    search: async () => [],
    now: () => Date.now(),
    log: () => {},
  };

  it("saves the template, makes the project, researches in dependency order and tags the run; a second approval numbers both names", async () => {
    const p = await draftOutline("choose a queue", scripted([{ text: OUTLINE }]), Date.now());
    const first = await approveOutline(p, services, { now: Date.now() });
    expect(first.project.folder).toMatch(/\/queue-choice$/);
    expect(first.reply).toBe("**Queue choice** is built: 3 ready — verified: 3 section(s) read back from source.md. The document is open on the project canvas; export lives on its Export button.");
    expect(execFileSync("git", ["-C", first.project.folder, "tag", "-l"], { encoding: "utf8" })).toBe("halm-run-1\n");
    const second = await approveOutline(p, services, { now: Date.now() });
    expect(second.project.folder).toMatch(/\/queue-choice-2$/);
    expect((await P.projectTemplateList(await P.projectProjectsRoot())).sort()).toEqual(["proposed-queue-choice", "proposed-queue-choice-2"]);
  }, 120_000);

  it("refuses an expired proposal and creates nothing", async () => {
    const p = await draftOutline("x", scripted([{ text: OUTLINE.replace(/Queue choice/, "Late one") }]), 0);
    await expect(approveOutline(p, services, { now: 10 * 60 * 1000 + 1 })).rejects.toThrow("this proposal is no longer standing");
    expect((await P.projectTemplateList(await P.projectProjectsRoot())).some((t) => t.includes("late"))).toBe(false);
  }, 60_000);

  it("project_create puts the outline on the run's card; the user's reply discards, revises or builds it", async () => {
    _resetReplyHoldsForTests();
    const model = scripted([]);
    const answers: Array<{ text: string; stop?: string }> = [];
    model.complete = async (r) => (model.asked.push(r.user), answers.shift() ?? { text: "" });
    const opened: DocProject[] = [];
    const notices: string[] = [];
    const create = researchToolTable(services, () => model, { opened: (p) => void opened.push(p), notify: (t) => void notices.push(t) }).find((t) => t.def.name === "project_create")!;
    const call = (runId: string, intent = "choose a message queue") => create.dispatch({ intent }, { runId }).then(String);

    expect(await call("r0", " ")).toBe("Say what the project should produce.");
    expect(await call("r0")).toBe(NO_REPLY_SURFACE);
    provideReplySurface("r1", () => false);
    expect(await call("r1")).toBe(OFF_SCREEN);
    // The run leaves the screen while the outline is drafted: nothing is shown or kept.
    let onScreen = true;
    provideReplySurface("r2", () => onScreen);
    model.complete = async (r) => ((onScreen = false), model.asked.push(r.user), { text: OUTLINE });
    expect(await call("r2")).toBe(MOVED_ON);
    expect(heldReply("r2")).toBeNull();
    model.complete = async (r) => (model.asked.push(r.user), answers.shift() ?? { text: "" });

    const progress: string[] = [];
    const reply = (runId: string, text: string) => heldReply(runId)!.reply(text, { progress: (l) => void progress.push(l), signal: new AbortController().signal });
    provideReplySurface("r3", () => true);
    answers.push({ text: OUTLINE });
    expect(await call("r3")).toMatch(/^Proposed “Queue choice” — 3 sections — and put it on screen for the user to review\. STOP HERE/);
    const held = heldReply("r3")!;
    expect(held.options()).toEqual(REPLY_OPTIONS);
    expect(held.text()).toBe(
      "Proposed outline: “Queue choice” — 3 sections\n\n1. Needs\n2. Options\n3. Pick\n\nRun research to build it, Discard to drop it, or reply with what to change.",
    );
    expect(await reply("r3", "Nope, thanks!")).toEqual({ text: DISCARDED, wait: false });

    // Any other text revises; a failed revision keeps the outline and says why.
    answers.push({ text: OUTLINE.replace("name: Queue choice", "name: Queue pick") });
    expect(await reply("r3", "call it Queue pick")).toMatchObject({ wait: true, text: expect.stringMatching(/^Proposed outline: “Queue pick”/) });
    answers.push({ text: "" });
    expect(await reply("r3", "yes but don't add sections")).toMatchObject({ wait: true, text: expect.stringMatching(/^Proposed outline: “Queue pick”/) });
    expect(notices).toEqual(["Could not revise the outline: the model returned nothing"]);

    const built = await reply("r3", "Go ahead.");
    expect(built).toEqual({ wait: false, text: expect.stringMatching(/^\*\*Queue pick\*\* is built: 3 ready — verified: 3 section\(s\) read back from source\.md\./) });
    expect(progress.slice(0, 2)).toEqual(["Approved — building **Queue pick**.", "Validating the outline…"]);
    expect(progress).toContain("Researching 1/3: Needs");
    expect(opened.map((p) => p.folder)).toEqual([expect.stringMatching(/\/queue-pick$/)]);
  }, 120_000);
});
