import { describe, expect, it } from "vitest";
import { argFields, argsFromFields, type ArgField } from "./argForm";

const schema = {
  properties: {
    to: { type: "string", description: "Recipient" },
    count: { type: "integer" },
    urgent: { type: "boolean" },
    tone: { type: "string", enum: ["plain", "warm"] },
    cc: { type: "array" },
    note: { type: "string" },
  },
  required: ["to"],
};

const edit = (fields: ArgField[], changes: Record<string, string>) => fields.map((f) => (f.key in changes ? { ...f, value: changes[f.key]! } : f));

describe("the consent card's argument form", () => {
  it("gives each property the field its schema asks for, then the arguments the schema does not name", () => {
    const fields = argFields(schema, { to: "a@x.com", count: 3, urgent: true, tone: "warm", cc: ["b@x.com"], extra: { k: 1 } });
    expect(fields.map((f) => [f.key, f.kind, f.value, f.required])).toEqual([
      ["to", "text", "a@x.com", true],
      ["count", "number", "3", false],
      ["urgent", "boolean", "true", false],
      ["tone", "choice", "warm", false],
      ["cc", "json", '[\n  "b@x.com"\n]', false],
      ["note", "text", "", false],
      ["extra", "json", '{\n  "k": 1\n}', false],
    ]);
    expect(fields[0]!.description).toBe("Recipient");
    expect(fields[3]!.options).toEqual(["plain", "warm"]);
  });

  it("reads the arguments back unchanged, leaving out empty optional fields the call did not have", () => {
    const args = { to: "a@x.com", count: 3, urgent: true, tone: "warm", cc: ["b@x.com"], extra: { k: 1 } };
    expect(argsFromFields(argFields(schema, args), args)).toEqual({ args });
    expect(argsFromFields(argFields(schema, { to: "a@x.com" }), { to: "a@x.com" })).toEqual({ args: { to: "a@x.com" } });
  });

  it("takes edits as their kinds", () => {
    const before = { to: "a@x.com", count: 3, urgent: true };
    const fields = edit(argFields(schema, before), { to: "c@y.org", count: "-2.5", urgent: "false", tone: "plain", cc: '["d@y.org"]' });
    expect(argsFromFields(fields, before)).toEqual({ args: { to: "c@y.org", count: -2.5, urgent: false, tone: "plain", cc: ["d@y.org"] } });
  });

  it.each([
    ["a number field that is not one", { count: "three" }, "“count” must be a number."],
    ["an emptied number field the call had", { count: " " }, "“count” must be a number."],
    ["a list that is not JSON", { cc: "[1," }, /^“cc” is not valid JSON/],
  ])("refuses %s", (_name, changes, want) => {
    const before = { to: "a@x.com", count: 3 };
    const got = argsFromFields(edit(argFields(schema, before), changes), before);
    expect("error" in got && got.error).toMatch(want);
  });
});
