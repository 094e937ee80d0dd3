import { describe, expect, it } from "vitest";
import type { ProjectStateJson, SectionStatus } from "../commands/projects";
import { briefText, projectFolderName, projectIdOf, readBrief, rollup, slugOf, subjectGist } from "./model";
import { parseTemplate } from "./template";

const template = parseTemplate(`id: t
version: 1
name: T
output: { format: doc }
sections:
  - { id: a, title: A, order: 1 }
  - { id: b, title: B, order: 2 }
  - { id: c, title: C, order: 3 }
done_state: { blockers: [a] }
`);

const stateOf = (s: Record<string, SectionStatus | [SectionStatus, "disabled"]>): ProjectStateJson => ({
  version: 1,
  templateId: "t",
  updatedAt: 0,
  extras: [],
  context: [],
  memory: [],
  sections: Object.fromEntries(
    Object.entries(s).map(([id, v]) => [id, { status: Array.isArray(v) ? v[0] : v, anchor: { presentInSource: true }, sources: [], ...(Array.isArray(v) ? { userOverrides: { disabled: true } } : {}) }]),
  ),
});

describe("roll-up", () => {
  it.each([
    ["nothing saved", {}, { pending: 3, total: 3, overallStatus: "blocked" }],
    ["all ready", { a: "ready", b: "ready", c: "ready" }, { ready: 3, total: 3, overallStatus: "ready" }],
    ["blocker ready, one drafted", { a: "ready", b: "drafted", c: "pending" }, { ready: 1, partial: 1, pending: 1, overallStatus: "partial" }],
    ["blocker not ready", { a: "drafted", b: "ready", c: "ready" }, { ready: 2, partial: 1, overallStatus: "blocked" }],
    ["a disabled section is not counted", { a: "ready", b: "ready", c: ["failed", "disabled"] }, { ready: 2, failed: 0, total: 2, overallStatus: "ready" }],
    ["a disabled blocker does not block", { a: ["pending", "disabled"], b: "pending", c: "pending" }, { pending: 2, total: 2, overallStatus: "pending" }],
    ["stale and validating are partial, failed counted", { a: "ready", b: "stale", c: "failed" }, { partial: 1, failed: 1, overallStatus: "partial" }],
  ] as const)("%s", (_, s, want) => expect(rollup(template, stateOf(s as never))).toMatchObject(want));
});

describe("brief", () => {
  it("round-trips the two boxes", () => {
    const b = { name: "Acme", subject: "Should we buy Acme?\nFocus on Europe.", templateBrief: "Short memo." };
    expect(readBrief(briefText(b), { name: "x", template })).toEqual(b);
  });

  it.each([
    ["placeholders read as empty and fall back to the generated summary", briefText({ name: "P", subject: "", templateBrief: "" }), "", "P. Sections: A · B · C."],
    ["the subject falls back to ## Brief", "# P\n\n## Brief\n\nold subject\n", "old subject", "P. Sections: A · B · C."],
    [
      "a new project's brief: placeholders and the closing rule are no text",
      "# P\n\n_Halm Doc Project · template `builtin/adr`_\n\n## Brief\n\nPick a queue\n\n## Modules / outline ideas\n\n_Optional outline._\n\n## Instructions\n\n_Constraints, \"quoted\" ones._\n\n---\n\n_PROJECT.md is read on every research run._\n",
      "Pick a queue",
      "P. Sections: A · B · C.",
    ],
    ["the template brief falls back to instructions and modules", "# P\n\n## Instructions\n\nbe short\n\n## Modules / outline ideas\n\n- one\n", "", "be short\n- one"],
  ])("%s", (_, text, subject, templateBrief) => {
    expect(readBrief(text, { name: "P", template })).toMatchObject({ subject, templateBrief });
  });

  it("takes the subject gist from the first non-empty line, without a final stop, at most 200 characters", () => {
    expect(subjectGist("\n  Buy Acme?.\nmore")).toBe("Buy Acme?");
    expect(subjectGist("x".repeat(300) + ".")).toHaveLength(200);
  });
});

describe("names", () => {
  it.each([
    ["Acme Corp — Q3 memo!", 48, "acme-corp-q3-memo"],
    ["***", 48, "custom-template"],
    ["a".repeat(60) + " b", 48, "a".repeat(48)],
  ])("slug of %j", (name, max, want) => expect(slugOf(name, max, "custom-template")).toBe(want));

  it("makes a project id, or a random one when nothing is left", () => {
    expect(projectIdOf("Acme--Corp", () => "r")).toBe("acme--corp");
    expect(projectIdOf("———", () => "abcd1234")).toBe("project-abcd1234");
  });

  it.each([
    ["Acme Memo", "Acme Memo"],
    ["..", null],
    ["../../etc", "-..-etc"],
    ["a/b\\c", "a-b-c"],
    [" .hidden ", "hidden"],
    ["tab\there", "tab-here"],
    ["   ", null],
  ])("folder name of %j", (name, want) => {
    if (want === null) expect(() => projectFolderName(name)).toThrow("a project needs a name");
    else expect(projectFolderName(name)).toBe(want);
  });
});
