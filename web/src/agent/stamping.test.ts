import { describe, expect, it } from "vitest";
import { stampBlocks, type Block, type EffectStamp } from "./stamping";

const stamp = { o: "r", p: "w1", v: "v2", k: "K2" };
const para = (text: string, attrs?: { dataEffect?: EffectStamp; dataNodeId?: string }): Block =>
  attrs ? { type: "paragraph", attrs, content: [{ type: "text", text }] } : { type: "paragraph", content: [{ type: "text", text }] };

describe("stamping rule", () => {
  it("drops older blocks of the same slot when a newer plan writes", () => {
    const old = [para("a", { dataEffect: { o: "r", p: "w1", v: "v1", k: "K1" } })];
    const out = stampBlocks(old, [...old, para("b")], stamp);
    expect(out).toEqual([para("b", { dataEffect: stamp })]);
  });

  it("keeps blocks of other slots and of a newer plan", () => {
    const other = para("x", { dataEffect: { o: "r", p: "w9", v: "v1", k: "K9" } });
    const newer = para("y", { dataEffect: { o: "r", p: "w1", v: "v3", k: "K3" } });
    expect(stampBlocks([other, newer], [other, newer], stamp)).toEqual([other, newer]);
  });

  it("keeps a block whose node id existed before, even when its text changed", () => {
    const out = stampBlocks([para("a", { dataNodeId: "n1" })], [para("a2", { dataNodeId: "n1" })], stamp);
    expect(out).toEqual([para("a2", { dataNodeId: "n1" })]);
  });

  it("matches a canonically equal old block once only, whatever its key order and null members", () => {
    const old: Block[] = [{ content: [{ text: "same", type: "text" }], attrs: { dataNodeId: "gone", level: null }, type: "paragraph" }];
    const out = stampBlocks(old, [para("same"), para("same")], stamp);
    expect(out[0]).toEqual(para("same"));
    expect(out[1]).toEqual(para("same", { dataEffect: stamp }));
  });

  it("keeps a block already carrying this key and skips null members of the list", () => {
    const mine = para("m", { dataEffect: stamp });
    expect(stampBlocks([null], [mine, null], stamp)).toEqual([mine]);
  });
});
