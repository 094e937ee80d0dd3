/// <reference types="node" />
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { patchSection, sectionContent } from "./source";
import { DocProject, QUIET_VALIDATION_MS, type ResearchServices } from "./project";
import { answeringAdapter, call, say, scriptedAdapter } from "../test/scriptedAdapter";
import { PIECE_TOOL, SEARCH_TOOL } from "./round";

const git = (dir: string, ...args: string[]) => execFileSync("git", ["-C", dir, ...args], { encoding: "utf8" });

/** A scripted hub: research prompts get a drafted section, judge prompts get scores. */
function services(answers: { research?: string; judge?: string } = {}): ResearchServices & { prompts: string[] } {
  const prompts: string[] = [];
  let clock = Date.UTC(2026, 0, 5, 10);
  return {
    prompts,
    hubText: () => ({
      complete: async (req) => {
        prompts.push(req.user);
        return answers.judge ?? '```json\n{"completeness":0.9,"groundedness":0.9,"missing":[]}\n```';
      },
    }),
    hubModel: () =>
      answeringAdapter((messages) => {
        prompts.push(messages[0].content);
        return say(answers.research ?? "The thesis rests on 3 facts ([1]) and a 40% margin ([2]).\n\n" + "More detail here. ".repeat(80));
      }),
    search: async () => [
      { url: "https://a.example/one", title: "One", snippet: "first" },
      { url: "https://b.example/two", title: "Two", snippet: "second" },
    ],
    now: () => (clock += 1500),
    log: () => {},
  };
}

describe("a research project on the real core", () => {
  let shell: ConsoleShell;
  let root: string;
  beforeAll(async () => {
    shell = await installConsoleShell();
    root = mkdtempSync(join(tmpdir(), "halm-research-"));
  }, 60_000);
  afterAll(async () => {
    await shell?.remove();
    rmSync(root, { recursive: true, force: true });
  });

  it("researches a section under its anchor, saves its sources, commits with trailers, and the judge makes it ready", async () => {
    const s = services();
    const p = await DocProject.create(join(root, "Acme Memo"), "ic-memo", { brief: "Should we invest in Acme?" }, null, s);
    await p.runResearch("thesis");
    const source = readFileSync(join(p.folder, "source.md"), "utf8");
    expect(source).toMatch(/<!-- halm:section=thesis -->\n## Investment thesis\n\nThe thesis rests on 3 facts/);
    expect(JSON.parse(readFileSync(join(p.folder, "research/thesis-sources.json"), "utf8"))).toEqual([
      expect.objectContaining({ url: "https://a.example/one", title: "One", snippet: "first" }),
      expect.objectContaining({ url: "https://b.example/two" }),
    ]);
    expect(readFileSync(join(p.folder, "research/thesis-sources.json"), "utf8")).toMatch(/^\[\n  \{\n    "url"/);
    expect(p.sectionState("thesis").status).toBe("drafted");
    const body = git(p.folder, "log", "-1", "--format=%B");
    expect(body).toMatch(/^Researched: Investment thesis\n\n- Words added: \d+\n- Sources used: 2\n- Duration: \d+\.\ds\n/);
    expect(execFileSync("git", ["interpret-trailers", "--parse"], { input: body, encoding: "utf8" })).toBe(
      "halm-event: section.research.complete\nhalm-section: thesis\nhalm-checkpoint: auto\n",
    );
    expect(s.prompts[0]).toContain("[2] Two");
    expect(await p.validate("thesis")).toBe("ready");
    const saved = JSON.parse(readFileSync(join(p.folder, ".halm/state.json"), "utf8"));
    expect(saved.sections.thesis.status).toBe("ready");
    await p.patchSection("risks", "## Risks\n\nNone yet.");
    const events = (await p.sectionHistory("thesis")).map((e) => e.event);
    expect(events).toEqual(expect.arrayContaining(["section.research.start", "section.research.complete", "section.validate", "section.status_changed"]));
    expect((await p.sectionHistory("thesis")).every((e) => e.sectionId === "thesis")).toBe(true);
    await expect(p.sectionHistory("nope")).rejects.toThrow("section not in template: nope");
  }, 60_000);

  it("runs the round as an agent turn: its search and piece tools, the streamed text, the piece anchored and the round's cost", async () => {
    const s = services();
    const model = scriptedAdapter([
      [...call({ name: SEARCH_TOOL, input: { query: "acme margins" } }), { type: "usage", usage: { inputTokens: 1000, outputTokens: 20 } }],
      [...call({ name: PIECE_TOOL, input: { title: "Margin chart", html: "<html><body>40%</body></html>" } }), { type: "usage", usage: { inputTokens: 1200, outputTokens: 80 } }],
      [
        { type: "text", delta: "Margins reach 40% ([3]). " },
        { type: "text", delta: "The thesis holds." },
        { type: "usage", usage: { inputTokens: 1400 } },
        { type: "usage", usage: { outputTokens: 100 } },
        { type: "finish", reason: "stop" },
      ],
    ]);
    s.hubModel = () => model;
    s.price = async () => ({ input: 3, output: 15 });
    s.search = async (q) =>
      q === "acme margins" ? [{ url: "https://c.example/three", title: "Three", snippet: "third" }] : [{ url: "https://a.example/one", title: "One", snippet: "first" }, { url: "https://b.example/two", title: "Two", snippet: "second" }];
    const p = await DocProject.create(join(root, "Agent Round"), "ic-memo", {}, null, s);
    const streamed: string[] = [];
    p.on((e) => e.type === "researchText" && streamed.push(e.text));
    await p.runResearch("thesis");

    expect(model.requests[0].options.tools?.map((t) => t.name)).toEqual([SEARCH_TOOL, PIECE_TOOL]);
    expect(model.requests[0].options.maxTokens).toBe(4096);
    expect(model.requests[0].options.system).toContain(PIECE_TOOL);
    expect(model.requests[1].messages.at(-1)?.content).toContain("[3] Three");
    expect(streamed).toEqual(["Margins reach 40% ([3]). ", "Margins reach 40% ([3]). The thesis holds."]);
    const content = (await p.readSectionContent("thesis")) ?? "";
    const file = /<!-- halm:artifact=(artifacts\/thesis-margin-chart-[0-9a-f]{8}\.html) -->/.exec(content)?.[1];
    expect(file, content).toBeDefined();
    expect(content).toMatch(/^## Investment thesis\n\nMargins reach 40% \(\[3\]\)\. The thesis holds\.\n\n<!-- halm:artifact=/);
    // The piece is written as an exported artifact: the marker line first, named after its section.
    const written = readFileSync(join(p.folder, file!), "utf8");
    expect(written.startsWith("<!-- halm:artifact -->\n<html>")).toBe(true);
    expect(written).toContain("<body>40%</body></html>");
    expect(p.sectionState("thesis")).toMatchObject({ status: "drafted", artifacts: [file], sources: ["https://a.example/one", "https://b.example/two", "https://c.example/three"] });
    expect(JSON.parse(readFileSync(join(p.folder, ".halm/state.json"), "utf8")).sections.thesis.artifacts).toEqual([file]);

    const events = await p.history();
    expect(events.find((e) => "event" in e && e.event === "section.research.start")).toMatchObject({ model: "Scripted", tools: [SEARCH_TOOL, PIECE_TOOL] });
    const cost = (3600 * 3 + 200 * 15) / 1e6;
    expect(events.find((e) => "event" in e && e.event === "section.research.complete")).toMatchObject({ artifacts: [file], sourcesUsed: 3 });
    expect((await p.costSummary()).totalUsd).toBeCloseTo(cost, 9);
    expect(git(p.folder, "log", "-1", "--format=%B")).toContain(`- Artifacts: ${file}`);
  }, 60_000);

  it("a context file added to the project is in the next round's prompt, and its name cannot leave context/", async () => {
    const s = services();
    const p = await DocProject.create(join(root, "With Context"), "adr", {}, null, s);
    const seen: string[] = [];
    p.on((e) => e.type === "contextChanged" && seen.push(e.file));
    expect(await p.addContextFile("../../house style", "Write short sentences with figures.")).toBe("context/house style.md");
    expect(readFileSync(join(p.folder, "context/house style.md"), "utf8")).toBe("Write short sentences with figures.");
    expect(existsSync(join(p.folder, "..", "house style.md"))).toBe(false);
    expect(seen).toEqual(["house style.md"]);
    expect(p.state.context).toEqual(["house style.md"]);
    await p.runResearch("context");
    expect(s.prompts.at(-1)).toContain("### house style.md\nWrite short sentences with figures.");
    await expect(p.addContextFile("../", "x")).rejects.toThrow("not a usable file name: ../");
  }, 60_000);

  it.each([
    ["a model that only calls tools runs out of tool calls", [call({ name: SEARCH_TOOL, input: { query: "a" } }), call({ name: SEARCH_TOOL, input: { query: "b" } }), call({ name: SEARCH_TOOL, input: { query: "c" } })], "budget_calls"],
    ["a model that answers nothing", [say("")], "final"],
  ])("%s: the round fails with why it stopped", async (_, steps, reason) => {
    const s = services();
    s.hubModel = () => scriptedAdapter(steps);
    const p = await DocProject.create(join(root, `Stops ${reason}`), "adr", {}, null, s);
    await expect(p.runResearch("context")).rejects.toThrow(`the research round produced no section text (stopped: ${reason})`);
    expect(p.sectionState("context").status).toBe("failed");
  }, 60_000);

  it("a judged section that misses its word count stays drafted with what is missing, without asking the model", async () => {
    const s = services({ research: "Too short, 1 line." });
    const p = await DocProject.create(join(root, "Short"), "ic-memo", {}, null, s);
    await p.runResearch("thesis");
    const asked = s.prompts.length;
    expect(await p.validate("thesis")).toBe("drafted");
    expect(s.prompts.length).toBe(asked);
    expect(p.sectionState("thesis").rubric?.missing).toEqual([expect.stringMatching(/^needs at least 200 words \(has \d+\)$/)]);
  }, 60_000);

  it("an edit commits one section trailer per changed section and is checked after a quiet spell; a brief edit has no section trailers", async () => {
    const p = await DocProject.create(join(root, "Edits"), "adr", {}, null, services());
    await p.runResearch("context");
    await p.runResearch("options");
    const source = await p.readSource();
    const validate = vi.spyOn(p, "validate");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const edited = patchSection(patchSection(source, "context", "## Context\n\nA new context."), "options", "## Options considered\n\nTwo options.");
      const changed = await p.writeSourceEdited(edited, { origin: "user" });
      expect(changed).toEqual(["context", "options"]);
      expect(p.sectionState("context").status).toBe("stale");
      const body = git(p.folder, "log", "-1", "--format=%B");
      expect(body.split("\n")[0]).toBe("Edited: Context, Options considered");
      expect(execFileSync("git", ["interpret-trailers", "--parse"], { input: body, encoding: "utf8" })).toBe(
        "halm-event: edit.doc.user\nhalm-section: context\nhalm-section: options\nhalm-checkpoint: minor\n",
      );
      await vi.advanceTimersByTimeAsync(QUIET_VALIDATION_MS - 1);
      expect(validate).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
    } finally {
      vi.useRealTimers();
    }
    // "Two options." is far below the section's word count: checked, and left drafted
    await vi.waitFor(() => expect(p.sectionState("options").rubric?.missing).toEqual([expect.stringMatching(/^needs at least 150 words/)]));
    expect(p.sectionState("options").status).toBe("drafted");
    expect(validate.mock.calls.map((c) => c[0])).toEqual(["context", "options"]);
    await p.writeBrief({ subject: "Pick a queue\nhalm-section: forged", templateBrief: "" });
    const brief = git(p.folder, "log", "-1", "--format=%B");
    expect(brief.split("\n")[0]).toBe("brief");
    expect(brief).not.toMatch(/halm-section/);
    await p.rename("Queue choice");
    expect(git(p.folder, "log", "-1", "--format=%s")).toBe("renamed to Queue choice\n");
    expect(readFileSync(join(p.folder, ".halm/project.json"), "utf8")).toMatch(/"name": "Queue choice"[\s\S]*\n\}\n$/);
    expect(readFileSync(join(p.folder, "PROJECT.md"), "utf8")).toMatch(/^# Queue choice\n/);
    await p.close();
  }, 60_000);

  it("a failing model leaves the section failed with the reason, and a cancel puts it back to pending", async () => {
    const s = services();
    s.hubModel = () => answeringAdapter(() => [], { completeWithTools: async function* () {
      yield* [];
      throw Object.assign(new Error("hub said no"), { status: 400 });
    } });
    const p = await DocProject.create(join(root, "Failing"), "adr", {}, null, s);
    await expect(p.runResearch("context")).rejects.toThrow("hub said no");
    expect(p.sectionState("context")).toMatchObject({ status: "failed", lastError: { message: "hub said no", retryable: true } });
    const ac = new AbortController();
    ac.abort();
    await p.runResearch("decision", { signal: ac.signal });
    expect(p.sectionState("decision").status).toBe("pending");
    expect(existsSync(join(p.folder, "research/decision-sources.json"))).toBe(false);
  }, 60_000);
});

describe("a research sweep on the real core", () => {
  let shell: ConsoleShell;
  let root: string;
  beforeAll(async () => {
    shell = await installConsoleShell();
    root = mkdtempSync(join(tmpdir(), "halm-research-sweep-"));
  }, 60_000);
  afterAll(async () => {
    await shell?.remove();
    rmSync(root, { recursive: true, force: true });
  });

  it("runs sections after their dependencies, tags the run, and the timeline and history show it", async () => {
    const s = services();
    const p = await DocProject.create(join(root, "Queue ADR"), "adr", {}, null, s);
    const progress: string[] = [];
    const ran: string[] = [];
    p.on((e) => e.type === "runCompleted" && ran.push(e.type));
    const summary = await p.runSweep({ onProgress: (l) => progress.push(l) });
    expect(summary).toMatch(/^\d+ ready(, \d+ drafted)? — verified: 4 section\(s\) read back from source.md$/);
    expect(progress.filter((l) => l.startsWith("Researching"))).toEqual([
      "Researching 1/4: Context",
      "Researching 2/4: Options considered",
      "Researching 3/4: Decision",
      "Researching 4/4: Consequences",
    ]);
    expect(git(p.folder, "tag", "-l")).toBe("halm-run-1\n");
    const tl = await p.timeline();
    expect(tl[0]).toMatchObject({ kind: "run", runNumber: 1, commits: 4 });
    // commits made within one second come back from the log in either order
    expect(tl[0].kind === "run" && [...tl[0].changedSectionIds].sort()).toEqual(["consequences", "context", "decision", "options"]);
    const receipt = await p.export("md");
    expect(receipt.outputPath).toBe("outputs/queue-adr.md");
    const events = (await p.history()).map((e) => ("event" in e ? e.event : "?"));
    expect(events).toEqual(expect.arrayContaining(["project.created", "run.start", "run.complete", "export.complete"]));
    expect((await p.costSummary()).totalUsd).toBe(0);
    expect(await p.runSweep()).toBe("nothing to research");
    expect(ran).toEqual(["runCompleted"]);
  }, 120_000);

  it("a sweep cancelled during a round leaves that section pending and unchecked, and the sections after it untouched", async () => {
    const s = services();
    const ac = new AbortController();
    s.hubModel = () => answeringAdapter(() => (ac.abort(), say("Words that must not land.")));
    const p = await DocProject.create(join(root, "Cancelled Sweep"), "adr", {}, null, s);
    const before = await p.readSource();
    expect(await p.runSweep({ signal: ac.signal })).toBe("cancelled");
    expect(p.sections().map((x) => p.sectionState(x.id).status)).toEqual(["pending", "pending", "pending", "pending"]);
    expect(await p.readSource()).toBe(before);
    const events = (await p.history()).map((e) => ("event" in e ? e.event : "?"));
    expect(events).toEqual(expect.arrayContaining(["section.research.cancelled", "run.cancelled"]));
    expect(events).not.toContain("section.validate");
    expect(events).not.toContain("run.complete");
    expect(git(p.folder, "tag", "-l")).toBe("");
  }, 60_000);

  it("diffs two runs, restores the first as a new commit, and names a checkpoint", async () => {
    const s = services({ research: "First words about 3 queues." });
    const p = await DocProject.create(join(root, "Two Runs"), "adr", {}, null, s);
    await p.runSweep();
    const first = (await p.timeline())[0];
    s.hubModel = () => answeringAdapter(() => say("Second words about 5 queues and their costs."));
    await p.markAllStale();
    await p.runSweep();
    const second = (await p.timeline())[0];
    expect(second).toMatchObject({ kind: "run", runNumber: 2 });
    const diff = await p.diffRuns(first.oid, second.oid);
    expect(diff.filter((d) => d.change === "changed").map((d) => d.sectionId).sort()).toEqual(["consequences", "context", "decision", "options"]);

    const changes: string[] = [];
    p.on((e) => changes.push(e.type));
    await p.restore(first.oid);
    expect(await p.readSectionContent("context")).toContain("First words about 3 queues.");
    expect(git(p.folder, "log", "-1", "--format=%s")).toBe(`Restored from ${first.oid.slice(0, 7)}\n`);
    expect(changes).toEqual(expect.arrayContaining(["sourceChanged", "rollupChanged"]));

    await p.checkpoint("Before the board");
    expect(git(p.folder, "tag", "-l", "halm-checkpoint-*")).toMatch(/before-the-board/);
    await expect(p.checkpoint("  ")).rejects.toThrow("a checkpoint needs a name");
  }, 120_000);
});

describe("re-planning an outline on the real core", () => {
  let shell: ConsoleShell;
  let root: string;
  beforeAll(async () => {
    shell = await installConsoleShell();
    root = mkdtempSync(join(tmpdir(), "halm-research-replan-"));
  }, 60_000);
  afterAll(async () => {
    await shell?.remove();
    rmSync(root, { recursive: true, force: true });
  });

  it("keeps the chosen text in the new order, drops removed sections, and makes new and re-researched ones pending", async () => {
    const p = await DocProject.create(join(root, "Replan"), "adr", {}, null, services({ research: "Kept words." }));
    await p.runResearch("context");
    await p.runResearch("options");
    const yaml = `id: adr\nversion: 2\nname: ADR\noutput: { format: doc }\nsections:\n  - { id: decision, title: Decision, order: 1 }\n  - { id: context, title: Background, order: 2 }\n  - { id: options, title: Options considered, order: 3 }\n  - { id: risks, title: Risks, order: 4 }\n`;
    const { parseTemplate } = await import("./template");
    const heard: string[] = [];
    p.on((e) => heard.push(e.type));
    await p.applyOutline({ template: parseTemplate(yaml), yaml, keep: ["context", "options", "decision"], reResearch: ["options"], reason: "risks matter" });
    const source = readFileSync(join(p.folder, "source.md"), "utf8");
    expect([...source.matchAll(/halm:section=([a-z-]+)/g)].map((m) => m[1])).toEqual(["decision", "context", "options", "risks"]);
    // the kept text stays, under the title the new outline gives it
    expect(sectionContent(source, "context")).toMatch(/^## Background\n\nKept words\./);
    expect(heard).toContain("templateChanged");
    expect(git(p.folder, "log", "-1", "--format=%(trailers:key=halm-checkpoint,valueonly)").trim()).toBe("major");
    expect(sectionContent(source, "options")).not.toContain("Kept words.");
    expect(readFileSync(join(p.folder, "template.yaml"), "utf8")).toBe(yaml);
    expect(Object.keys(p.state.sections).sort()).not.toContain("consequences");
    expect([p.sectionState("context").status, p.sectionState("options").status, p.sectionState("risks").status]).toEqual(["drafted", "pending", "pending"]);
    expect(git(p.folder, "log", "-1", "--format=%s")).toBe("re-planned outline (+1 −1 ↻1) — risks matter\n");
    // restoring the commit before the re-plan brings back its outline, and tells listeners the template changed
    const before = git(p.folder, "rev-parse", "HEAD~1").trim();
    heard.length = 0;
    await p.restore(before);
    expect(p.sections().map((x) => x.id)).toEqual(["context", "options", "decision", "consequences"]);
    expect(await p.readSectionContent("options")).toContain("Kept words.");
    expect(heard).toContain("templateChanged");
  }, 60_000);
});

describe("importing a file as a project on the real core", () => {
  let shell: ConsoleShell;
  let root: string;
  beforeAll(async () => {
    shell = await installConsoleShell();
    root = mkdtempSync(join(tmpdir(), "halm-research-import-"));
  }, 60_000);
  afterAll(async () => {
    await shell?.remove();
    rmSync(root, { recursive: true, force: true });
  });

  it.each([
    ["notes.md", () => new TextEncoder().encode("Field notes: **three** queues.\n\n## Context\n\nWe run one queue today.\n"), "pandoc"],
    [
      "notes.docx",
      () => {
        writeFileSync(join(root, "in.md"), "Field notes: **three** queues.\n\n## Context\n\nWe run one queue today.\n");
        execFileSync("pandoc", [join(root, "in.md"), "-o", join(root, "in.docx")]);
        return new Uint8Array(readFileSync(join(root, "in.docx")));
      },
      "pandoc",
    ],
  ])("%s is the source: the heading naming a section is anchored, and no empty template section follows", async (name, bytes, via) => {
    const p = await DocProject.importFile({ name, bytes: bytes() }, join(root, `Imported ${name.replace(".", " ")}`), "adr", null, services());
    const source = await p.readSource();
    expect(source).toMatch(new RegExp(`^# Imported ${name.replace(".", " ")}\\n\\nField notes: \\*\\*three\\*\\* queues\\.\\n\\n<!-- halm:section=context -->\\n## Context\\n\\nWe run one queue today\\.\\n$`));
    expect(source).not.toMatch(/pending — click Research/);
    expect([p.sectionState("context").anchor.presentInSource, p.sectionState("decision").anchor.presentInSource]).toEqual([true, false]);
    expect(git(p.folder, "log", "-1", "--format=%s")).toBe(`Imported: ${name}\n`);
    const imp = (await p.history()).find((e) => "event" in e && e.event === "project.imported");
    expect(imp).toMatchObject({ source: name, via });
    // a section the text did not name gets its anchor, in template order, when it is researched
    await p.runResearch("options");
    const after = await p.readSource();
    expect([...after.matchAll(/halm:section=([a-z-]+)/g)].map((m) => m[1])).toEqual(["context", "options"]);
    expect(sectionContent(after, "context")).toMatch(/We run one queue today\.\n$/);
    expect(sectionContent(after, "options")).toMatch(/^## Options considered\n\nThe thesis rests/);
    // a piece for another unnamed section finds its place the same way
    const piece = await p.addPiece("decision", "Chart", "<p>x</p>");
    expect(sectionContent(await p.readSource(), "decision")).toContain(`<!-- halm:artifact=${piece} -->`);
  }, 60_000);

  it("reads a piece back by its file, and only pieces", async () => {
    const p = await DocProject.create(join(root, "Pieces"), "adr", {}, null, services());
    const file = await p.addPiece("context", "Queue chart", "<html><body>q</body></html>");
    // The file as written: the export marker first, then the piece's own document.
    const back = await p.readArtifact(file);
    expect(back.startsWith("<!-- halm:artifact -->\n")).toBe(true);
    expect(back).toContain("<body>q</body>");
    for (const bad of ["artifacts/../source.md", "../.halm/state.json", "artifacts/.hidden.html", "artifacts/x.md"]) await expect(p.readArtifact(bad)).rejects.toThrow(/^not a piece file/);
  }, 60_000);
});
