import { beforeEach, describe, expect, it } from "vitest";
import { needsConfirmation } from "./acts";
import { decideGate } from "./gate";
import { _resetSessionSpend } from "./gate.test-support";

const spend = { kind: "spend" as const, reversibility: "destructive" as const };
// An undoable delete the policy lets through on its own: what it spends decides.
const clear = (amountUsd: number) => ({ name: "agent_tools_sheet_clear_range_both", input: { range: "A1:B2", amountUsd }, actClass: "delete" as const });
const gate = { agentName: "Helper", grants: [] };

beforeEach(() => _resetSessionSpend());

describe("the spend policy", () => {
  it.each([
    ["a small spend in a fresh session", 0.4, 0, false],
    ["exactly the per-call limit", 0.5, 0, false],
    ["over the per-call limit", 0.51, 0, true],
    ["a spend that reaches the session budget", 0.5, 4.5, false],
    ["a spend that passes the session budget", 0.3, 4.8, true],
    ["nothing spent", 0, 5, false],
  ])("%s: asks %s", (_what, usd, spent, asks) => {
    expect(needsConfirmation(spend, usd as number, spent as number)).toBe(asks);
  });

  it("lets small spends through until the session's budget of $5 is used, then asks", () => {
    const decisions = Array.from({ length: 11 }, () => decideGate(clear(0.5), gate, "headed").kind);
    expect(decisions).toEqual([...Array(10).fill("auto"), "suspend"]);
    expect(decideGate(clear(0.5), gate, "headed")).toMatchObject({ kind: "suspend", suspendKind: "spend" });
    // The same act without an amount still goes through.
    expect(decideGate({ ...clear(0), input: { range: "A1:B2" } }, gate, "headed").kind).toBe("auto");
  });

  it("asks for one call over the per-call limit, and a background run is denied", () => {
    expect(decideGate(clear(0.75), gate, "headed")).toMatchObject({ kind: "suspend", suspendKind: "spend" });
    expect(decideGate(clear(0.75), gate, "headless").kind).toBe("deny");
    expect(decideGate(clear(0.25), gate, "headless").kind).toBe("auto");
  });
});
