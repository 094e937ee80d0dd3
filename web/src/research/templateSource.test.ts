import { describe, expect, it } from "vitest";
import { researchTemplateSource } from "./templateSource";

describe("the research loader for the document template tools", () => {
  it("lists the five built-ins and loads a bare id with its snake_case keys read", async () => {
    const src = researchTemplateSource();
    expect((await src.builtins()).map((b) => b.id)).toEqual(["ic-memo", "ma-target", "competitor-profile", "market-sizing", "adr"]);
    const t = await src.load("builtin/ic-memo");
    expect(t.sections.map((s) => s.id)).toEqual(["summary", "thesis", "market", "financials", "risks", "recommendation"]);
    expect(t.sections[1]).toMatchObject({ mustCover: ["market timing", "competitive edge", "what has to be true"], rubric: { minWords: 200 }, required: true });
    await expect(src.load("user/mine")).rejects.toThrow(/projects root/);
  });
});
