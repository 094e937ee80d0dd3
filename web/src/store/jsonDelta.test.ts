import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { applyJsonDelta, jsonDelta, type JsonDelta } from "./jsonDelta";

// A value and a second one made from it by edits that keep the untouched
// parts as the same objects, as an editor's next document does.
type Edit = { at: number; kind: "replace" | "insert" | "remove" | "deep" | "key"; value: unknown };
const edit = fc.record({
  at: fc.nat(40),
  kind: fc.constantFrom("replace", "insert", "remove", "deep", "key"),
  value: fc.jsonValue({ maxDepth: 2 }),
}) as fc.Arbitrary<Edit>;

function edited(doc: { content: unknown[]; title: string }, edits: Edit[]) {
  const content = [...doc.content];
  let title = doc.title;
  for (const e of edits) {
    const i = content.length ? e.at % content.length : 0;
    if (e.kind === "replace" && content.length) content[i] = e.value;
    else if (e.kind === "insert") content.splice(i, 0, e.value);
    else if (e.kind === "remove") content.splice(i, 1);
    else if (e.kind === "deep" && content.length && typeof content[i] === "object" && content[i] && !Array.isArray(content[i]))
      content[i] = { ...(content[i] as object), text: e.value };
    else if (e.kind === "key") title = JSON.stringify(e.value) ?? "";
  }
  return { content, title };
}

const roundTrip = (a: unknown, b: unknown) => {
  const d = jsonDelta(a, b);
  // The edit is written as JSON and read back before it is applied.
  const read = d === undefined ? undefined : (JSON.parse(JSON.stringify(d)) as JsonDelta);
  return read === undefined ? a : applyJsonDelta(a, read);
};

describe("the edit between two JSON values", () => {
  it("turns the old value into the new one, keys in the same order", () => {
    fc.assert(
      fc.property(fc.jsonValue({ maxDepth: 4 }), fc.jsonValue({ maxDepth: 4 }), (a, b) => {
        expect(JSON.stringify(roundTrip(a, b))).toBe(JSON.stringify(b));
      }),
      { numRuns: 500 },
    );
  });

  it("carries a \"__proto__\" key as the value's own key, added, changed or removed", () => {
    const cases = ['{}', '{"__proto__":0}', '{"__proto__":{"a":1}}', '{"__proto__":{"a":2},"b":1}', '{"b":1}'].map((t) => JSON.parse(t) as unknown);
    for (const a of cases) for (const b of cases) expect(JSON.stringify(roundTrip(a, b))).toBe(JSON.stringify(b));
    expect(({} as Record<string, unknown>).a).toBeUndefined();
  });

  it("turns a document into its edited self, whatever the edits", () => {
    const block = fc.record({ type: fc.constantFrom("paragraph", "heading"), text: fc.string({ maxLength: 8 }) });
    fc.assert(
      fc.property(fc.array(block, { maxLength: 30 }), fc.array(edit, { maxLength: 6 }), (blocks, edits) => {
        const a = { title: "t", content: blocks };
        const b = edited(a, edits);
        expect(JSON.stringify(roundTrip(a, b))).toBe(JSON.stringify(b));
      }),
      { numRuns: 500 },
    );
  });

  it("stays the size of the edit in a long document whose other blocks are shared", () => {
    const blocks = Array.from({ length: 5000 }, (_, i) => ({ type: "paragraph", content: [{ type: "text", text: `block ${i} `.repeat(20) }] }));
    const a = { type: "doc", content: blocks };
    const cases: [string, unknown[]][] = [
      ["one block typed into", blocks.map((b, i) => (i === 2500 ? { ...b, content: [{ type: "text", text: "typed" }] } : b))],
      ["two blocks far apart", blocks.map((b, i) => (i === 10 || i === 4990 ? { type: "heading" } : b))],
      ["a block split in two", [...blocks.slice(0, 2500), { type: "paragraph" }, { type: "paragraph" }, ...blocks.slice(2501)]],
      ["a block removed", [...blocks.slice(0, 100), ...blocks.slice(101)]],
      ["blocks added at both ends", [{ type: "paragraph" }, ...blocks, { type: "paragraph" }]],
    ];
    for (const [what, content] of cases) {
      const b = { type: "doc", content };
      const d = jsonDelta(a, b);
      expect(JSON.stringify(d).length, what).toBeLessThan(600);
      expect(JSON.stringify(applyJsonDelta(a, JSON.parse(JSON.stringify(d)))), what).toBe(JSON.stringify(b));
    }
    expect(jsonDelta(a, { ...a })).toBeUndefined();
  });

  it("writes a value whole when its keys moved, so their order survives", () => {
    expect(jsonDelta({ a: 1, b: 2 }, { b: 2, a: 1 })).toEqual({ s: { b: 2, a: 1 } });
    expect(jsonDelta({ a: 1, b: 2 }, { a: 1, c: 3 })).toEqual({ o: { c: { s: 3 } }, x: ["b"] });
  });

  it("refuses an edit that does not fit the value it is applied to, and never reaches a prototype", () => {
    const cases: [unknown, unknown][] = [
      [[1, 2], { a: [[0, 5]] }],
      [[1, 2], { a: [[1, 0]] }],
      [[1, 2], { a: [{ i: 9, d: { s: 1 } }] }],
      [{ x: 1 }, { a: [[0, 1]] }],
      [[1], { o: {} }],
      [[1], { a: ["bad"] }],
      [1, null],
      [1, { q: 1 }],
      [{}, { o: { x: { o: {} } } }],
    ];
    for (const [a, d] of cases) expect(() => applyJsonDelta(a, d as JsonDelta), JSON.stringify(d)).toThrow(/malformed edit/);
    const out = applyJsonDelta({}, JSON.parse('{"o":{"__proto__":{"s":{"polluted":true}}}}')) as Record<string, unknown>;
    expect(Object.getPrototypeOf(out)).toBe(Object.prototype);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
    expect(Object.keys(out)).toEqual(["__proto__"]);
  });
});
