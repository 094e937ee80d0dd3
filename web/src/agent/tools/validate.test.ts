import { describe, expect, it } from "vitest";
import type { ToolDef } from "./types";
import { TurnValidator, validateToolInput } from "./validate";

const tool = (name: string, properties: ToolDef["inputSchema"]["properties"], required: string[] = []): ToolDef => ({
  name,
  description: "",
  inputSchema: { type: "object", properties, required },
});

const EDIT = tool("t_edit", { doc_id: { type: "string" }, old_string: { type: "string" }, markdown: { type: "string" }, count: { type: "integer" } }, ["doc_id"]);
const PICK = tool("t_pick", { mode: { type: "string", enum: ["a", "b"] }, rows: { type: "array" }, opts: { type: "object" }, n: { type: "number" }, on: { type: "boolean" } });
const DOOR = tool("agent_tools_doc_write", {
  op: { type: "string", enum: ["append", "insert_after", "replace"] },
  markdown: { type: "string" },
  section: { type: "string" },
  anchor: { type: "string" },
  old_string: { type: "string" },
});

describe("the argument validator", () => {
  it.each([
    ["an alias key", EDIT, { page_id: "p1" }, { kind: "fixed", input: { doc_id: "p1" }, notes: ["page_id→doc_id"] }],
    ["aliases of a replace", EDIT, { doc: "p1", old_str: "a", text: "b" }, { kind: "fixed", input: { doc_id: "p1", old_string: "a", markdown: "b" }, notes: ["doc→doc_id", "old_str→old_string", "text→markdown"] }],
    ["an alias already present is left", EDIT, { doc_id: "p1", page_id: "p2" }, { kind: "ok", input: { doc_id: "p1", page_id: "p2" } }],
    ["a count sent as text", EDIT, { doc_id: "p", count: "3" }, { kind: "fixed", input: { doc_id: "p", count: 3 }, notes: ["count: string→number"] }],
    ["a decimal string for a number", PICK, { n: "-12.5" }, { kind: "fixed", input: { n: -12.5 }, notes: ["n: string→number"] }],
    ["a number for a string", EDIT, { doc_id: 7 }, { kind: "fixed", input: { doc_id: "7" }, notes: ["doc_id: number→string"] }],
    ["fine input", PICK, { mode: "a", rows: [], opts: {}, n: 1, on: true }, { kind: "ok", input: { mode: "a", rows: [], opts: {}, n: 1, on: true } }],
  ])("mends %s", (_what, def, input, want) => expect(validateToolInput(def, input)).toEqual(want));

  it.each([
    ["a missing required key", EDIT, {}, '(t_edit: missing required "doc_id" — the schema declares doc_id, old_string?, markdown?, count?. Nothing was run.)'],
    ["a value outside the enum", PICK, { mode: "c" }, '(t_pick: "mode" must be one of ["a","b"] — got "c". Nothing was run.)'],
    ["a scalar for an array", PICK, { rows: "x" }, '(t_pick: "rows" must be an array — got string. Nothing was run.)'],
    ["an array for an object", PICK, { opts: [1] }, '(t_pick: "opts" must be an object — got array. Nothing was run.)'],
    ["words for a number", PICK, { n: "three" }, '(t_pick: "n" must be a number — got string. Nothing was run.)'],
    ["text for a boolean", PICK, { on: "yes" }, '(t_pick: "on" must be a boolean — got string. Nothing was run.)'],
    [
      "fields of two write-door ops",
      DOOR,
      { op: "append", markdown: "x", anchor: "A", old_string: "o" },
      '(agent_tools_doc_write: op "append" takes "markdown", "section" only — "anchor" belongs to op "insert_after"; "old_string" belongs to op "replace". Re-issue with the fields of ONE op. Nothing was run.)',
    ],
    [
      "a section on a replace",
      DOOR,
      { op: "replace", markdown: "x", old_string: "o", section: "S" },
      '(agent_tools_doc_write: op "replace" takes "markdown", "old_string" only — "section" belongs to op "append". Re-issue with the fields of ONE op. Nothing was run.)',
    ],
  ])("refuses %s", (_what, def, input, message) => expect(validateToolInput(def, input)).toEqual({ kind: "refuse", message }));

  it("refuses once per tool per turn, then lets the tool decide", () => {
    const v = new TurnValidator();
    expect(v.check(EDIT, {}).kind).toBe("refuse");
    expect(v.check(EDIT, {})).toEqual({ kind: "ok", input: {} });
    expect(v.check(PICK, { mode: "z" }).kind).toBe("refuse");
    expect(new TurnValidator().check(EDIT, {}).kind).toBe("refuse");
  });

  it("leaves MCP tools to their servers", () => {
    expect(new TurnValidator().check(tool("srv__do", { a: { type: "number" } }, ["a"]), {})).toEqual({ kind: "ok", input: {} });
  });
});
