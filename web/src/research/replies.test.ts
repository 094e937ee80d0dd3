import { describe, expect, it } from "vitest";
import { classifyReply, sweep, withNumberedName, type SweepSection } from "./replies";

describe("outline replies", () => {
  it.each([
    ["Run research", "approve"],
    ["yes", "approve"],
    ["  Go ahead now! ", "approve"],
    ["ok, please", "approve"],
    ["Please do.", "approve"],
    ["no", "discard"],
    ["Never mind, thanks", "discard"],
    ["don’t", "discard"],
    ["Throw this away!", "discard"],
    ["discard it please", "discard"],
    ["no, add a pricing section", "revise"],
    ["yes but don't include risks", "revise"],
    ["yes, add a pricing section", "revise"],
    ["ok stop", "revise"],
    ["make it shorter", "revise"],
    ["nothing", "revise"],
  ])("%j → %s", (reply, kind) => expect(classifyReply(reply).kind).toBe(kind));

  it("keeps the user's instruction for a revision", () => {
    expect(classifyReply("  yes but don't include risks ")).toEqual({ kind: "revise", instruction: "yes but don't include risks" });
  });
});

describe("numbered names", () => {
  it("moves on only when the name is taken", async () => {
    const taken = new Set(["memo", "memo-2"]);
    const tried: string[] = [];
    const r = await withNumberedName("memo", async (n) => {
      tried.push(n);
      if (taken.has(n)) throw new Error(`template ${n} already exists`);
      return n.length;
    });
    expect(r).toEqual({ name: "memo-3", value: 6 });
    expect(tried).toEqual(["memo", "memo-2", "memo-3"]);
    await expect(withNumberedName("x", async () => Promise.reject(new Error("disk full")))).rejects.toThrow("disk full");
  });

  it("gives up after 20 names", async () => {
    let n = 0;
    await expect(withNumberedName("x", async () => { n++; throw new Error("folder not empty"); })).rejects.toThrow("not empty");
    expect(n).toBe(20);
  });
});

describe("research sweep", () => {
  const s = (id: string, order: number, dependsOn: string[] = [], status = "pending", disabled = false): SweepSection => ({ id, order, dependsOn, status, disabled });

  it.each([
    ["dependencies first, whatever the order", [s("summary", 1, ["body"]), s("body", 2)], { body: "drafted", summary: "drafted" }, ["body", "summary"], []],
    ["a failed dependency blocks its dependents", [s("a", 1), s("b", 2, ["a"])], { a: "failed" }, ["a"], ["b"]],
    ["ready, disabled and researching sections are skipped", [s("a", 1, [], "ready"), s("b", 2, [], "pending", true), s("c", 3, ["a"], "stale")], { c: "drafted" }, ["c"], []],
    ["a dependency on a disabled section never runs", [s("a", 1, [], "pending", true), s("b", 2, ["a"])], {}, [], ["b"]],
  ])("%s", async (_, sections, after, ran, blocked) => {
    const r = await sweep(sections, async (id) => (after as Record<string, string>)[id] ?? "drafted");
    expect(r.ran).toEqual(ran);
    expect(r.blocked).toEqual(blocked);
  });

  it("stops when cancelled", async () => {
    let n = 0;
    const r = await sweep([s("a", 1), s("b", 2)], async () => { n++; return "drafted"; }, () => n >= 1);
    expect(r).toMatchObject({ ran: ["a"], blocked: ["b"], cancelled: true });
  });
});
