import { describe, expect, it } from "vitest";
import { buildToolMenu, firstSentence } from "./menu";
import type { ToolDef } from "./types";

const def = (name: string, description = `Does ${name}. More words.`): ToolDef => ({ name, description, inputSchema: { type: "object", properties: {} } });

const TOOLS = [
  "agent_tools_output_notify_both",
  "agent_tools_output_ask_user",
  "agent_tools_memory_recall_headed",
  "agent_tools_nav_hydrate_app_both",
  "agent_tools_nav_switch_canvas_headed",
  "agent_tools_doc_read_full_document_both",
  "agent_tools_doc_list_documents_both",
  "agent_tools_email_inbox_search_both",
  "agent_tools_email_send_email_headed",
  "agent_tools_calendar_list_events_both",
  "canvas_vision",
  "github__list_issues",
  "github__create_issue",
].map((n) => def(n));

describe("the tool menu", () => {
  it("sends the home surface's tools and the always-hot set in full, and the rest on the cold menu", () => {
    const menu = buildToolMenu(TOOLS, { context: "interactive", homeSurfaces: ["doc"] });
    expect(menu.hotDefs().map((d) => d.name).sort()).toEqual(
      [
        "agent_tools_output_notify_both",
        "agent_tools_output_ask_user",
        "agent_tools_memory_recall_headed",
        "agent_tools_nav_hydrate_app_both",
        "agent_tools_nav_switch_canvas_headed",
        "agent_tools_doc_read_full_document_both",
        "agent_tools_doc_list_documents_both",
        "canvas_vision",
      ].sort(),
    );
    expect(menu.coldMenu()).toBe(
      [
        "--- OTHER TOOLS (not loaded) ---",
        'These exist but their full schemas are NOT loaded. To use one, first call agent_tools_nav_hydrate_app_both with {"family":"<the [bracketed] group>"}, then call the tool.',
        "[calendar]",
        "  agent_tools_calendar_list_events_both — Does agent_tools_calendar_list_events_both.",
        "[email]",
        "  agent_tools_email_inbox_search_both — Does agent_tools_email_inbox_search_both.",
        "  agent_tools_email_send_email_headed — Does agent_tools_email_send_email_headed.",
        '[mcp:github] — the user\'s connected "github" MCP server: hydrate this group and call its tools directly; no setup, sign-in or install needed',
        "  github__list_issues — Does github__list_issues.",
        "  github__create_issue — Does github__create_issue.",
        "--- end other tools ---",
      ].join("\n"),
    );
  });

  it("keeps the canvas switch out of background turns and lists names only when asked", () => {
    const menu = buildToolMenu(TOOLS, { context: "autonomous", homeSurfaces: ["email"], namesOnly: true });
    expect(menu.isHot("agent_tools_nav_switch_canvas_headed")).toBe(false);
    expect(menu.isHot("agent_tools_email_send_email_headed")).toBe(true);
    expect(menu.coldMenu()).toContain("\n  canvas_vision\n");
  });

  it("refuses a cold tool until its family is loaded, then has it hot", () => {
    const menu = buildToolMenu(TOOLS, { context: "interactive", homeSurfaces: ["doc"] });
    expect(menu.isCold("agent_tools_email_inbox_search_both")).toBe(true);
    expect(menu.coldRefusal("agent_tools_email_inbox_search_both")).toBe(
      '(tool "agent_tools_email_inbox_search_both" is not loaded — call agent_tools_nav_hydrate_app_both with {"family":"email"} first, then retry)',
    );
    expect(menu.hydrate({ family: "email" }).text).toBe("Loaded tool group(s): email — you can now call those tools.");
    expect(menu.isHot("agent_tools_email_inbox_search_both")).toBe(true);
    expect(menu.coldMenu()).not.toContain("[email]");
  });

  it.each([
    [{}, "(hydrate: missing `family` — pass a [bracketed] group from the tool menu)"],
    [{ family: "  " }, "(hydrate: missing `family` — pass a [bracketed] group from the tool menu)"],
    [
      { family: "spreadsheets" },
      'Nothing to load for "spreadsheets" — no group is called that. The groups that exist: calendar, canvas, doc, email, mcp:github, memory, nav, output. Pass one of those, exactly.',
    ],
    [{ family: "doc" }, 'Nothing to load for "doc" — doc already loaded. Proceed and call those tools.'],
    [{ family: "EMAIL" }, "Loaded tool group(s): email — you can now call those tools."],
    [{ family: "github" }, "Loaded tool group(s): mcp:github — you can now call those tools."],
    [{ family: "mcp" }, "Loaded tool group(s): mcp:github — you can now call those tools."],
    [{ app: "calendar" }, "Loaded tool group(s): calendar — you can now call those tools."],
    [{ family: "ALL_HOT" }, "Loaded tool group(s): calendar, email, mcp:github — you can now call those tools."],
  ])("the loader answers %j with its text", (input, text) => {
    const menu = buildToolMenu(TOOLS, { context: "interactive", homeSurfaces: ["doc"] });
    expect(menu.hydrate(input).text).toBe(text);
  });

  it("cuts a description to its first sentence of at most 120 characters", () => {
    expect(firstSentence("Reads a page. Then more.")).toBe("Reads a page.");
    expect(firstSentence("x".repeat(200))).toBe("x".repeat(120));
    expect(firstSentence("No full stop")).toBe("No full stop");
  });

  it("puts everything hot for ALL_HOT and then needs no loader", () => {
    const menu = buildToolMenu(TOOLS.filter((d) => d.name !== "agent_tools_nav_hydrate_app_both"), { context: "interactive", homeSurfaces: ["ALL_HOT"] });
    expect(menu.coldMenu()).toBe("");
    expect(menu.has("agent_tools_nav_hydrate_app_both")).toBe(false);
  });
});
