import { describe, expect, it, vi } from "vitest";
import { SHALLOW_PROFILE } from "../agent/researchDriver";
import type { ResearchPlan } from "../agent/researchPlan";
import { researchSectionWriter } from "./writer";

const plan: ResearchPlan = { planId: "p", planVersion: "1", deliverableIdx: 0, nodes: [] };

describe("the research writer", () => {
  it("searches within the profile's limit, marks the dispatch, and answers the text with its sources", async () => {
    const asked: Array<{ system: string; user: string }> = [];
    const search = vi.fn(async () => Array.from({ length: 9 }, (_, i) => ({ url: `https://e.test/${i}`, title: `T${i}`, snippet: "s" })));
    const write = researchSectionWriter({ hubText: () => ({ complete: async (r) => (asked.push(r), "  Drafted text ([1]).  ") }), hubModel: () => null, search, now: () => 0, log: () => {} }, { projectName: "Acme" });
    const onDispatched = vi.fn();
    const out = await write({ section: "Market size", plan, profile: SHALLOW_PROFILE, signal: new AbortController().signal, onDispatched });
    expect(search).toHaveBeenCalledWith("Acme Market size", 4);
    expect(onDispatched).toHaveBeenCalledOnce();
    expect(out).toEqual({ markdown: "Drafted text ([1]).", sources: [0, 1, 2, 3].map((i) => ({ url: `https://e.test/${i}`, title: `T${i}` })) });
    expect(asked[0].system).toContain("there are 4.");
  });

  it.each([
    ["no hub", () => null, /Research requires the Zanu Hub provider/],
    ["an empty answer", () => ({ complete: async () => "  " }), /produced no section text/],
  ])("fails with %s", async (_, hubText, fault) => {
    const write = researchSectionWriter({ hubText, hubModel: () => null, search: async () => [], now: () => 0, log: () => {} });
    await expect(write({ section: "X", plan, profile: SHALLOW_PROFILE, signal: new AbortController().signal, onDispatched: () => {} })).rejects.toThrow(fault);
  });
});
