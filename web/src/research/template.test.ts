import { describe, expect, it } from "vitest";
import { BUILTIN_TEMPLATES } from "./builtins";
import { judgeThresholds, loadTemplate, parseTemplate, parseTemplateRef, TEMPLATE_TEXT_LIMIT } from "./template";

const base = (extra = "", sectionExtra = "") => `id: t1
version: 2
name: Test
output:
  format: doc
sections:
  - id: intro
    title: Intro
    order: 1
${sectionExtra}
  - id: body
    title: Body
    order: 2
${extra}`;

describe("template schema", () => {
  it.each([
    ["snake_case keys read as camelCase", base("done_state:\n  blockers: [intro]\n", "    must_cover: [a]\n    rubric:\n      min_words: 10\n      must_include_numbers: true"), null],
    ["an unknown top-level key", base("colour: red\n"), /colour/],
    ["an unknown rubric key", base("", "    rubric:\n      min_wrods: 10"), /min_wrods|minWrods/],
    ["an id with a capital", base().replace("id: t1", "id: T1"), /id/],
    ["a section id starting with a digit", base().replace("id: intro", "id: 1intro"), /sections/],
    ["a version of 0", base().replace("version: 2", "version: 0"), /version/],
    ["a threshold above 1", base("", "    rubric:\n      thresholds: { completeness: 1.5, groundedness: 0.5 }"), /completeness/],
    ["no sections", "id: t\nversion: 1\nname: N\noutput: { format: doc }\nsections: []\n", /sections/],
    ["an output format outside the list", base().replace("format: doc", "format: video"), /format/],
    ["a dependency on an unknown section", base("", "    depends_on: [nowhere]"), /unknown section "nowhere"/],
    ["a blocker that is not a section", base("done_state:\n  blockers: [nope]\n"), /blocker "nope"/],
    ["a duplicate section id", base().replace("id: body", "id: intro"), /duplicate section id/],
    ["broken YAML", "id: [unclosed", /^template YAML parse: /],
    ["a YAML function tag", "id: !!js/function 'function(){}'\n", /^template YAML parse: /],
  ])("%s", (_, text, fault) => {
    if (fault === null) expect(() => parseTemplate(text)).not.toThrow();
    else expect(() => parseTemplate(text)).toThrow(fault);
  });

  it("fills the defaults: required, auto, the roll-up rule and the judge thresholds", () => {
    const t = parseTemplate(base());
    expect(t.sections[0]).toMatchObject({ required: true, auto: false });
    expect(t.doneState.rollup).toBe("all_required");
    expect(judgeThresholds(t, t.sections[0])).toEqual({ completeness: 0.75, groundedness: 0.8 });
    const own = parseTemplate(base("", "    rubric:\n      thresholds: { completeness: 0.5, groundedness: 0.6 }"));
    expect(judgeThresholds(own, own.sections[0])).toEqual({ completeness: 0.5, groundedness: 0.6 });
  });

  it("refuses a text above the size cap before parsing it", () => {
    expect(() => parseTemplate(base() + "#".repeat(TEMPLATE_TEXT_LIMIT))).toThrow(/larger than/);
  });

  it.each(Object.keys(BUILTIN_TEMPLATES))("built-in %s parses", (id) => {
    expect(parseTemplate(BUILTIN_TEMPLATES[id]).id).toBe(id);
  });
});

describe("template references", () => {
  const store = { readUser: async (name: string) => (name === "mine" ? base() : Promise.reject(new Error("not found"))), listUser: async () => ["mine"] };
  it.each([
    ["builtin/ic-memo", { kind: "builtin", id: "ic-memo" }],
    ["builtin/adr@1", { kind: "builtin", id: "adr", version: 1 }],
    ["ic-memo", { kind: "builtin", id: "ic-memo" }],
    ["user/mine", { kind: "user", name: "mine" }],
    ["zanu/acme/memo", { kind: "zanu", path: "acme/memo" }],
  ])("%s", (ref, want) => expect(parseTemplateRef(ref)).toEqual(want));

  it.each([
    ["builtin/nope", /^unknown built-in template: nope \(known: ic-memo, ma-target, competitor-profile, market-sizing, adr\)$/],
    ["builtin/adr@2", /version 1, not 2/],
    ["http/x", /^unsupported template ref: http\/x$/],
    ["user/", /^unsupported template ref: user\/$/],
    ["user/gone", /not found/],
  ])("%s fails", async (ref, fault) => {
    await expect(loadTemplate(ref, store)).rejects.toThrow(fault);
  });

  it("loads a bare id as the built-in and a user template from the store", async () => {
    expect((await loadTemplate("market-sizing", store)).ref).toBe("builtin/market-sizing");
    expect((await loadTemplate("user/mine", store)).template.id).toBe("t1");
  });
});
