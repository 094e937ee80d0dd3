/// <reference types="node" />
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { answeringAdapter, say } from "../test/scriptedAdapter";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import * as P from "../commands/projects";
import { DocProject, type ResearchServices } from "./project";
import { useStandingReplans } from "./replans";
import { researchToolTable } from "./tools";

// A piece's snapshot: the eight bytes of a PNG signature.
const services: ResearchServices = { hubText: () => null, hubModel: () => null, search: async () => [], now: () => Date.now(), log: () => {}, capture: async () => ({ ok: true, pngBase64: "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==" }) };
const git = (dir: string, ...args: string[]) => execFileSync("git", ["-C", dir, ...args], { encoding: "utf8" });

describe("the project tools on the real core", () => {
  let shell: ConsoleShell;
  let folder: string;
  const call = async (name: string, input: Record<string, unknown>) => {
    const e = researchToolTable(services).find((t) => t.def.name === name)!;
    return String(await e.dispatch(input, {}));
  };
  beforeAll(async () => {
    shell = await installConsoleShell();
    const root = await P.projectProjectsRoot();
    folder = (await DocProject.create(`${root}/Tool Test`, "adr", {}, null, services)).folder;
  }, 60_000);
  afterAll(async () => {
    await shell?.remove();
  });

  it("lists, reads, edits with an agent trailer, turns a section off and finds text", async () => {
    expect(JSON.parse(await call("project_list", {}))).toEqual([{ project: "Tool Test", folder }]);
    expect(JSON.parse(await call("project_read", { project: "tool test" }))).toMatchObject({ name: "Tool Test", rollup: { total: 4 } });
    expect(await call("project_edit", { project: "Tool Test", section: "decision", markdown: "## Decision\n\nUse one queue.\nhalm-section: forged" })).toMatch(/^Edited Decision/);
    const body = git(folder, "log", "-1", "--format=%B");
    expect(execFileSync("git", ["interpret-trailers", "--parse"], { input: body, encoding: "utf8" })).toBe("halm-event: edit.doc.agent\nhalm-section: decision\nhalm-checkpoint: minor\n");
    expect(await call("project_read", { project: "Tool Test", section: "decision" })).toBe("## Decision\n\nUse one queue.\nhalm-section: forged\n");
    expect(JSON.parse(await call("project_search", { project: "Tool Test", query: "one queue" }))).toEqual([{ section: "decision", line: "Use one queue." }]);
    const piece = await call("project_artifact_write", { project: "Tool Test", section: "decision", title: "Queue share", html: "<html><body>chart</body></html>" });
    const file = /^Wrote (artifacts\/decision-queue-share-[0-9a-f]{8}\.html) and embedded it in decision\.$/.exec(piece)?.[1];
    expect(file, piece).toBeDefined();
    const written = readFileSync(join(folder, file!), "utf8");
    expect(written.startsWith("<!-- halm:artifact -->\n<html>")).toBe(true);
    expect(written).toContain("<body>chart</body></html>");
    // Its snapshot lies beside it, and the section names it under the piece's title.
    const png = file!.replace(/\.html$/, ".png");
    expect([...readFileSync(join(folder, png)).subarray(0, 8)]).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    expect(await call("project_read", { project: "Tool Test", section: "decision" })).toContain(`<!-- halm:artifact=${file} -->\n![Queue share](${png})\n`);
    expect(await call("project_read", { project: "Tool Test", section: "decision" })).toContain(`Use one queue.\nhalm-section: forged\n\n<!-- halm:artifact=${file} -->\n`);
    await call("project_set", { project: "Tool Test", section: "consequences", disabled: true });
    expect(JSON.parse(await call("project_read", { project: "Tool Test" })).rollup.total).toBe(3);
  }, 60_000);

  it.each([
    ["an unknown project", "project_read", { project: "nowhere" }, /^Error: no project "nowhere"/],
    ["a path outside the root", "project_read", { project: "/etc" }, /^Error: no project "\/etc"/],
    ["a section not in the template", "project_edit", { project: "Tool Test", section: "nope", markdown: "x" }, /^Error: section not in template: nope/],
    ["research without the hub", "project_research", { project: "Tool Test", section: "context" }, /^Error: Research requires the Zanu Hub provider\.$/],
    ["a piece without its html", "project_artifact_write", { project: "Tool Test", section: "decision", title: "x", html: " " }, /^Error: html is required$/],
    ["a piece for a section not in the template", "project_artifact_write", { project: "Tool Test", section: "nope", title: "x", html: "<p>x</p>" }, /^Error: section not in template: nope/],
    ["an export format outside the list", "project_export", { project: "Tool Test", format: "pdf/../x" }, /^Error: unsupported export format/],
  ])("%s is refused", async (_, name, input, fault) => {
    expect(await call(name, input)).toMatch(fault);
  }, 60_000);

  it("an agent's pdf is the built-in PDF when this machine has no Typst, and the answer says so", async () => {
    if ((await P.typstStatus()).available) return;
    const answer = await call("project_export", { project: "Tool Test", format: "pdf" });
    expect(answer).toMatch(/^Exported outputs\/tool-test\.pdf \(\d+ bytes, read back \d+ bytes, 1 page\(s\)\)\. The publishing PDF needs Typst/);
    expect(readFileSync(join(folder, "outputs/tool-test.pdf")).subarray(0, 5).toString()).toBe("%PDF-");
  }, 60_000);

  it("re-plans only propose: the proposal stands for the project page and nothing on disk changes", async () => {
    const before = readFileSync(join(folder, "template.yaml"), "utf8");
    const head = git(folder, "rev-parse", "HEAD");
    const edited = before.replace(/title: Decision\b/, "title: The decision");
    expect(edited).not.toBe(before);
    expect(await call("project_outline_edit", { project: "Tool Test", yaml: edited })).toBe(
      "Proposed a re-planned outline for “Tool Test” (changed decision; re-research decision) and put it on the project page for the user to review. STOP HERE: the user approves or discards it there; do not apply it yourself.",
    );
    expect(useStandingReplans.getState()[folder]).toMatchObject({ baseYaml: before, reResearch: ["decision"], reason: "outline edited by an agent" });
    expect(await call("project_outline_edit", { project: "Tool Test", yaml: before })).toBe("Error: nothing changed in the outline");
    expect(await call("project_replan", { project: "Tool Test", instruction: "add a risks section" })).toBe("Error: No AI model configured (Settings → AI Models)");
    // A re-run proposes every section past pending that is not off, the outline unchanged.
    const read = JSON.parse(await call("project_read", { project: "Tool Test" })) as { sections: Array<{ id: string; status: string }> };
    const again = read.sections.filter((x) => x.status !== "pending" && x.id !== "consequences").map((x) => x.id);
    expect(again.length).toBeGreaterThan(0);
    expect(await call("project_replan", { project: "Tool Test", rerun: true })).toMatch(new RegExp(`^Proposed a re-planned outline for “Tool Test” \\(re-research ${again.join(", ")}\\)`));
    expect(useStandingReplans.getState()[folder]).toMatchObject({ yaml: before, reResearch: again, reason: "research every section again" });
    expect(readFileSync(join(folder, "template.yaml"), "utf8")).toBe(before);
    expect(git(folder, "rev-parse", "HEAD")).toBe(head);
  }, 60_000);

  it("exports markdown by default and says where it went", async () => {
    expect(await call("project_export", { project: "Tool Test" })).toMatch(/^Exported outputs\/tool-test\.md \(\d+ bytes, read back \d+ bytes\)\.$/);
    expect(readFileSync(join(folder, "outputs/tool-test.md"), "utf8")).toContain("Use one queue.");
  }, 60_000);
});

describe("an agent's edit on the real core", () => {
  let shell: ConsoleShell;
  beforeAll(async () => {
    shell = await installConsoleShell();
  }, 60_000);
  afterAll(async () => {
    await shell?.remove();
  });

  it("names the project by a path inside it, and the edited section is still checked after the quiet spell", async () => {
    const judged: string[] = [];
    const hub: ResearchServices = {
      hubText: () => ({
        complete: async (req) => {
          judged.push(req.user);
          return '{"completeness":0.9,"groundedness":0.9,"missing":[]}';
        },
      }),
      hubModel: () => answeringAdapter(() => say("Drafted context ([1]).")),
      search: async () => [{ url: "https://a.example/one", title: "One", snippet: "first" }],
      now: () => Date.now(),
      log: () => {},
    };
    const root = await P.projectProjectsRoot();
    const p = await DocProject.create(`${root}/Edit Check`, "adr", {}, null, hub);
    await p.runResearch("context");
    const edit = researchToolTable(hub).find((t) => t.def.name === "project_edit")!;
    const answer = await edit.dispatch({ project: `${p.folder}/source.md`, section: "context", markdown: "We run one queue ([1]) and it has held 3 years." }, {});
    expect(answer).toBe("Edited Context; it is checked again shortly.");
    const state = () => JSON.parse(readFileSync(join(p.folder, ".halm/state.json"), "utf8")).sections.context;
    expect(state().status).toBe("stale");
    await vi.waitFor(() => expect(state().lastValidatedAt).toBeGreaterThan(0), { timeout: 15_000, interval: 250 });
    expect(state().status).not.toBe("stale");
  }, 60_000);
});
