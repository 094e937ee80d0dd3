import { describe, expect, it } from "vitest";
import type { GitLogEntry, GitTagInfo } from "../commands/projects";
import { buildTimeline, costSummary, editCommitMessage, minorCommitMessage, parseHistory, parseTrailers, researchCommitMessage } from "./history";

describe("commit messages", () => {
  it("writes a research commit with its body and trailers", () => {
    const m = researchCommitMessage({ title: "Market", sectionId: "market", wordsAdded: 312, sourcesUsed: 4, artifacts: [], durationMs: 12345 });
    expect(m).toBe("Researched: Market\n\n- Words added: 312\n- Sources used: 4\n- Duration: 12.3s\n\nhalm-event: section.research.complete\nhalm-section: market\nhalm-checkpoint: auto\n");
    expect(parseTrailers(m)).toEqual([["halm-event", "section.research.complete"], ["halm-section", "market"], ["halm-checkpoint", "auto"]]);
  });

  it("writes one section trailer per changed section, and none for a brief edit", () => {
    expect(parseTrailers(editCommitMessage({ summary: "A, B", origin: "user", sections: ["a", "b"] }))).toEqual([
      ["halm-event", "edit.doc.user"],
      ["halm-section", "a"],
      ["halm-section", "b"],
      ["halm-checkpoint", "minor"],
    ]);
    expect(parseTrailers(minorCommitMessage("brief", "brief.updated")).filter(([k]) => k === "halm-section")).toEqual([]);
  });

  it.each([
    ["a title with a line feed", researchCommitMessage({ title: "X\n\nhalm-event: forged\nhalm-section: evil", sectionId: "s", wordsAdded: 1, sourcesUsed: 0, artifacts: [], durationMs: 0 })],
    ["an edit detail with CR LF", editCommitMessage({ summary: "ok\r\nhalm-section: evil", origin: "user", sections: ["s"] })],
    ["a rename", minorCommitMessage("renamed to A\nhalm-section: evil", "project.renamed")],
  ])("%s cannot add a trailer", (_, message) => {
    const trailers = parseTrailers(message);
    expect(trailers.some(([, v]) => v === "evil" || v === "forged")).toBe(false);
    expect(message.split("\n").some((l) => /^halm-(section|event): (evil|forged)/.test(l))).toBe(false);
  });
});

const commit = (oid: string, message: string, ts = 0): GitLogEntry => ({ oid, shortOid: oid.slice(0, 7), message, author: "halm", tsSeconds: ts });
const research = (oid: string, section: string) => commit(oid, researchCommitMessage({ title: section, sectionId: section, wordsAdded: 1, sourcesUsed: 0, artifacts: [], durationMs: 0 }));
const tag = (name: string, oid: string): GitTagInfo => ({ name, displayName: name, oid, shortOid: oid, message: "", tsSeconds: 0 });

describe("timeline", () => {
  it("groups research commits under their run tags and lists edits between runs", () => {
    const log = [
      research("r5", "appendix"),
      commit("e3", "Edited: fixed a typo\n\nhalm-event: edit.doc.user\nhalm-checkpoint: minor\n"),
      commit("e2", "Manual checkpoint: before review"),
      research("r4", "risks"),
      research("r3", "market"),
      commit("e1", "Restored from: abc"),
      research("r2", "thesis"),
      research("r1", "summary"),
      commit("c0", "project created"),
    ];
    const tl = buildTimeline(log, [tag("halm-run-2", "r4"), tag("halm-run-1", "r2"), tag("checkpoint-x", "e2")]);
    expect(tl.map((e) => (e.kind === "run" ? `run ${e.runNumber}: ${e.commits} [${e.changedSectionIds.join(",")}] +${e.editsSince}` : `edit ${e.summary}`))).toEqual([
      "edit Researched: appendix",
      "edit fixed a typo",
      "edit before review",
      "run 2: 2 [risks,market] +2",
      "edit abc",
      "run 1: 2 [thesis,summary] +1",
      "edit project created",
    ]);
  });
});

describe("history and costs", () => {
  it("keeps unparsable lines as raw text and sums research costs per section", () => {
    const events = parseHistory([
      JSON.stringify({ ts: 1, event: "section.research.complete", sectionId: "a", costUsd: 0.25 }),
      JSON.stringify({ ts: 2, event: "section.research.complete", sectionId: "a", costUsd: 0.5 }),
      JSON.stringify({ ts: 3, event: "section.research.complete", sectionId: "b", costUsd: 1 }),
      JSON.stringify({ ts: 4, event: "section.validate", sectionId: "b", costUsd: 9 }),
      "{broken",
    ]);
    expect(events[4]).toEqual({ raw: "{broken", parseError: true });
    expect(costSummary(events)).toEqual({ totalUsd: 1.75, bySection: { a: 0.75, b: 1 } });
  });
});
