import { describe, expect, it } from "vitest";
import { childOpPathPrefix, effectKey, escapeOpSegment, mintOpId, parseTargetId, planVersionNumber } from "./identity";

describe("effect key", () => {
  it.each([
    ["r1", "w1", "v2", "d19927d2355d23661c40dc640292faee25a109be7fb1cd1a1e9c7221ea2c7b99"],
    ["r", "w1", "v1", "8fca846ddc2e9f8c7fb7c6ad5ed239f54584ded45ff72e10de74167f632b5b99"],
  ])("(%s, %s, %s)", async (owner, op, version, key) => {
    expect(await effectKey(owner, op, version)).toBe(key);
  });

  it("refuses an empty plan version", async () => {
    await expect(effectKey("r", "w1", "")).rejects.toThrow("effectKey: planVersion must be a non-empty token");
  });

  it("length-prefixes each field, so moving bytes between fields changes the key", async () => {
    expect(await effectKey("ab", "c", "v1")).not.toBe(await effectKey("a", "bc", "v1"));
  });
});

describe("op-id segments", () => {
  it.each([
    ["notes-2", "notes-2"],
    ["a/b", "a%2Fb"],
    ["50%", "50%25"],
    ["Notes", "Notes"],
    ["2a", "2a"],
    ["über/x", "über%2Fx"],
  ])("%j → %j", (segment, escaped) => {
    expect(escapeOpSegment(segment)).toBe(escaped);
  });

  it.each(["", ".", ".."])("refuses %j", (segment) => {
    expect(() => escapeOpSegment(segment)).toThrow(`opId segment ${JSON.stringify(segment)} is not allowed`);
  });

  it.each([0, 31, 127])("refuses control character %i", (code) => {
    expect(() => escapeOpSegment(`a${String.fromCharCode(code)}b`)).toThrow("opId segment carries a control character");
  });

  it("builds child prefixes from the parent's", () => {
    expect(childOpPathPrefix("", "n1")).toBe("/n1/");
    expect(childOpPathPrefix("/n1/", "n2")).toBe("/n1/n2/");
    expect(childOpPathPrefix("/n1/", "a/b")).toBe("/n1/a%2Fb/");
  });

  it("mints w<n> from the owner's landings directly under the prefix", () => {
    expect(mintOpId("", [])).toBe("w1");
    expect(mintOpId("", ["w1", "w2", "rs-1", "/n1/w1"])).toBe("w3");
    expect(mintOpId("/n1/", ["w1", "/n1/w1", "/n1/x/w1"])).toBe("/n1/w2");
  });
});

describe("plan versions and targets", () => {
  it("reads the trailing number of a plan version", () => {
    expect(planVersionNumber("v12")).toBe(12);
    expect(planVersionNumber("draft")).toBeNull();
  });
  it.each([
    ["pack:p1", { kind: "pack", packId: "p1" }],
    ["pending:w-create", { kind: "pending", nodeId: "w-create" }],
    ["pack:", null],
    ["pending:", null],
    ["doc:p1", null],
    [null, null],
  ])("%j", (id, parsed) => {
    expect(parseTargetId(id)).toEqual(parsed);
  });
});
