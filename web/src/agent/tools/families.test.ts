import { describe, expect, it } from "vitest";
import { actKindOf, CLASSIFIED_NAMES, gateClassOf, mcpReadLike, mcpVerbKind, actsPerformed, actCountOf, isSuccessResult } from "./acts";
import { effectiveToolMode, familyOf, KNOWN_TOOL_NAMES, renamedTool, resolveToolboxNames, TOOL_FAMILIES } from "./families";

describe("the tool names", () => {
  it("lists 241 distinct names, each in the family its name says", () => {
    expect(KNOWN_TOOL_NAMES.length).toBe(241);
    expect(new Set(KNOWN_TOOL_NAMES).size).toBe(241);
    for (const [family, names] of Object.entries(TOOL_FAMILIES)) for (const n of names) expect(familyOf(n), n).toBe(family);
  });

  it("classifies only names that exist", () => {
    for (const n of CLASSIFIED_NAMES) expect(KNOWN_TOOL_NAMES, n).toContain(n);
  });

  it.each([
    ["agent_tools_doc_read_full_document_both", "doc"],
    ["canvas_vision", "canvas"],
    ["github__create_issue", "mcp:github"],
    ["project_create", "project"],
  ])("%s belongs to %s", (name, family) => expect(familyOf(name)).toBe(family));

  it("follows renames and reports names with none as unknown", () => {
    const registered = new Set(["agent_tools_zanu_local_model_search", "agent_tools_cad_slice_both", "agent_tools_output_notify_both"]);
    expect(renamedTool("cad_slice")).toBe("agent_tools_cad_slice_both");
    expect(resolveToolboxNames(["agent_tools_model_search", "agent_tools_output_notify_both", "agent_tools_nope"], registered)).toEqual({
      valid: ["agent_tools_zanu_local_model_search", "agent_tools_output_notify_both"],
      unknown: ["agent_tools_nope"],
      renamed: [{ from: "agent_tools_model_search", to: "agent_tools_zanu_local_model_search" }],
    });
  });

  it.each([
    ["agent_tools_email_send_email_now_headless", "autonomous"],
    ["agent_tools_email_send_email_headed", "interactive"],
    ["agent_tools_email_inbox_search_both", "both"],
    ["agent_tools_file_trash_both", "interactive"],
    ["agent_tools_pack_delete_headless", "both"],
    ["agent_tools_output_notify_both", "both"],
    ["agent_tools_output_ask_user", "interactive"],
    ["some_new_tool", "interactive"],
  ])("%s serves the %s lane by default", (name, mode) => expect(effectiveToolMode({ name })).toBe(mode));

  it("takes a declared mode over the table", () => {
    expect(effectiveToolMode({ name: "agent_tools_email_send_email_now_headless", mode: "both" })).toBe("both");
  });
});

describe("act kinds", () => {
  // Every known name either has one of these kinds or none; the table holds the ones whose rule order matters.
  it.each([
    ["agent_tools_memory_remember_headed", "memory"],
    ["agent_tools_memory_forget_headed", "delete"],
    ["agent_tools_doc_write", "write"],
    ["agent_tools_email_send_email_now_headless", "send"],
    ["agent_tools_agent_delete_agent_headed", "delete"],
    ["agent_tools_agent_create_agent_headed", "meta"],
    ["agent_tools_doc_export_both", "save"],
    ["agent_tools_calendar_restore_events_interactive", "schedule"],
    ["agent_tools_calendar_remove_events_interactive", "delete"],
    ["agent_tools_insights_render_insights_layout_both", "show"],
    ["agent_tools_canvas_context_sheet_set_data_both", "write"],
    ["agent_tools_canvas_context_slides_clear_deck_both", "delete"],
    ["agent_tools_service_upload_both", "send"],
    ["agent_tools_service_call_both", null],
    ["agent_tools_doc_read_full_document_both", null],
  ])("%s → %s", (name, kind) => expect(actKindOf(name)).toBe(kind));

  it("gives every known name a kind from the listed set or none", () => {
    const kinds = new Set(["memory", "delete", "write", "send", "reply", "save", "schedule", "meta", "show", null]);
    for (const n of KNOWN_TOOL_NAMES) expect(kinds.has(actKindOf(n)), n).toBe(true);
  });

  it.each([
    ["gmail__send_message", "send"],
    ["slack__post_message", "send"],
    ["gmail__reply_to_thread", "reply"],
    ["drive__delete_file", "delete"],
    ["jira__archiveIssue", "delete"],
    ["jira__transition_issue", "write"],
    ["github__create_issue", "write"],
    ["github__get_issue", null],
  ])("the trusted MCP verb of %s is %s", (name, kind) => {
    expect(mcpVerbKind(name)).toBe(kind);
    expect(actKindOf(name, { trusted: true })).toBe(kind);
    expect(actKindOf(name, { trusted: false })).toBe(null);
  });

  it.each([
    ["github__list_issues", true],
    ["github__get_and_delete", false],
    ["github__search_then_update", false],
    ["github__frobnicate", false],
  ])("%s reads only: %s", (name, read) => expect(mcpReadLike(name)).toBe(read));

  it("holds MCP tools to the gate unless a trusted server's tool reads", () => {
    const cases: [string, boolean, string | null][] = [
      ["github__list_issues", true, null],
      ["github__list_issues", false, "send"],
      ["drive__delete_file", false, "delete"],
      ["gmail__reply_to_thread", false, "reply"],
      ["github__create_issue", true, "send"],
      ["weird__frobnicate", true, "send"],
    ];
    for (const [name, trusted, cls] of cases) expect(gateClassOf(name, {}, { trusted }), `${name} ${trusted}`).toBe(cls);
  });

  it("classes service calls by method and app runs as sends", () => {
    expect(gateClassOf("agent_tools_service_call_both", { method: "get" })).toBe(null);
    expect(gateClassOf("agent_tools_service_call_both", { method: "POST" })).toBe("send");
    expect(gateClassOf("agent_tools_mcp_apps_run", {})).toBe("send");
    expect(gateClassOf("agent_tools_pack_delete_headless", {})).toBe("delete");
    expect(gateClassOf("agent_tools_pack_create_headless", {})).toBe(null);
  });

  it("counts recipients and the acts a call performed", () => {
    expect(actCountOf({ to: "a@x.com, b@x.com", cc: ["c@y.com"], bcc: { email: "d@z.com" } })).toBe(4);
    expect(actCountOf({})).toBe(1);
    expect(actsPerformed("agent_tools_email_send_email_now_headless", {}, "Sent email to a@x.com")).toEqual(["send", "reply"]);
    expect(actsPerformed("agent_tools_email_send_email_headed", {}, "Draft opened for review")).toEqual(["draft"]);
    expect(actsPerformed("agent_tools_service_call_both", { method: "DELETE" }, "ok")).toEqual(["send"]);
  });

  it.each([
    ["Done.", true],
    ["", false],
    ["(refused: no)", false],
    ["Error: boom", false],
    ["failed: x", false],
    ["failure x", false],
    ["errors were fixed", true],
    ['{"error":"x"}', false],
    ['{"err":1}', false],
    ['{"rows":3,"ok":false}', false],
    ['{"ok":false,"status":"ok_with_overflow"}', true],
    ['{"rows":3}', true],
  ])("the result %j succeeds: %s", (text, ok) => expect(isSuccessResult(text)).toBe(ok));
});
