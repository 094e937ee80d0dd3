import { beforeEach, describe, expect, it } from "vitest";
import { APP_AREAS, grantAreaChange, integrationsText, isIrreversibleTool, parseArea, permissionRow, revokeAreaChange, rowText, suggestToolbox, type IntegrationRow } from "./permissions";
import { byNameForRun, createAgent, failInterruptedRuns, migrateAgents, recordRun, trimHistory, useAgentStore, type AgentRunRecord } from "./store";
import { resetAgentStoreForTests } from "./store.test-support";

const NAMES = [
  "agent_tools_email_inbox_search_both",
  "agent_tools_email_inbox_fetch_both",
  "agent_tools_email_inbox_get_thread_headed",
  "agent_tools_email_send_email_now_headless",
  "agent_tools_email_attachment_read_both",
  "agent_tools_output_notify_both",
  "agent_tools_agentmemory_get_headless",
  "agent_tools_agentmemory_set_headless",
  "agent_tools_calendar_find_free_slots_both",
  "agent_tools_calendar_list_events_both",
  "canvas_read_all",
  "canvas_get_overview",
  "agent_tools_canvas_context_sheet_get_range_both",
  "agent_tools_doc_get_document_outline_both",
  "agent_tools_pack_create_headless",
];

describe("areas", () => {
  it.each([
    ["the Email access", "email"],
    ["My inbox", "email"],
    ["stacks", "files"],
    ["decks", "slides"],
    ["telepathy", null],
  ])("%s → %s", (text, id) => expect(parseArea(text)?.id ?? null).toBe(id));

  it.each([
    ["agent_tools_email_send_email_now_headless", true],
    ["agent_tools_agent_delete_agent_headed", true],
    ["agent_tools_agent_grant_access_headed", true],
    ["agent_tools_cad_print_both", true],
    ["agent_tools_email_inbox_search_both", false],
  ])("irreversible %s", (n, want) => expect(isIrreversibleTool(n)).toBe(want));
});

describe("suggestToolbox", () => {
  it("a morning summary of unread mail e-mailed to me reads the inbox, sends and notifies, pinned to email", () => {
    const s = suggestToolbox("Every morning send me a summary of my unread emails. Email me the digest.", NAMES);
    expect(s.appTags).toEqual(["email"]);
    expect(s.toolGrants).toEqual(expect.arrayContaining([
      "agent_tools_email_inbox_search_both",
      "agent_tools_email_inbox_fetch_both",
      "agent_tools_email_inbox_get_thread_headed",
      "agent_tools_email_send_email_now_headless",
      "agent_tools_output_notify_both",
    ]));
  });
  it("a ticker to watch gets agent memory and notify", () => {
    const s = suggestToolbox("Watch the NVDA stock ticker and notify me on big moves", NAMES);
    expect(s.toolGrants).toEqual(["agent_tools_output_notify_both", "agent_tools_agentmemory_get_headless", "agent_tools_agentmemory_set_headless"]);
    expect(s.appTags).toEqual([]);
  });
  it("nothing matched: notify only", () => {
    expect(suggestToolbox("be nice", NAMES).tools).toEqual([{ name: "agent_tools_output_notify_both", reason: "default: notify-only (no capability signals matched)" }]);
  });
});

describe("grant and revoke", () => {
  const doc = APP_AREAS.find((a) => a.id === "doc")!;
  const sheet = APP_AREAS.find((a) => a.id === "sheet")!;
  const email = APP_AREAS.find((a) => a.id === "email")!;
  it("granting without a toolbox sets it from the apps", () => {
    const c = grantAreaChange({ appTags: [] }, email, NAMES);
    expect(c.fromApps).toBe(true);
    expect(c.toolGrants).toContain("agent_tools_email_inbox_search_both");
  });
  it("revoke keeps tools another pinned area serves", () => {
    const agent = { appTags: ["doc", "sheet"], toolGrants: ["canvas_read_all", "agent_tools_doc_get_document_outline_both", "agent_tools_canvas_context_sheet_get_range_both"] };
    const c = revokeAreaChange(agent, doc, NAMES);
    expect(c.changed).toEqual(["agent_tools_doc_get_document_outline_both"]);
    expect(c.toolGrants).toEqual(["canvas_read_all", "agent_tools_canvas_context_sheet_get_range_both"]);
    expect(revokeAreaChange({ appTags: ["sheet"] }, sheet, NAMES).toolGrants).toBeUndefined();
  });
});

describe("permission rows", () => {
  beforeEach(resetAgentStoreForTests);
  const mailDown: IntegrationRow[] = [
    { id: "email", label: "Email account", readiness: "not-configured", state: "not-configured", detail: "no account", optional: false, fix: { id: "open-email-settings", label: "Open email settings" } },
  ];
  it("writes the row, its grants and findings", () => {
    const a = createAgent({ name: "mailer", instructions: "email the digest to bob@example.com", appTags: ["email"], toolGrants: ["agent_tools_email_send_email_now_headless"] });
    expect(rowText(permissionRow(a, mailDown, NAMES))).toBe(
      [
        "mailer: Email; toolbox 1 tools (1 irreversible); not callable; runnable.",
        "  - grant: may email bob@example.com without asking (1 per act, 20 per run)",
        "  - [blocked] mailer has Email access but Email account is not configured — no account → fix: open-email-settings (Open email settings)",
        "  - [info] mailer can use 1 irreversible tool(s): email_send_email_now_headless",
      ].join("\n"),
    );
    const bare = createAgent({ name: "bare", instructions: "say hi" });
    expect(rowText(permissionRow(bare, [], NAMES))).toBe(
      [
        "bare: no apps pinned; toolbox no toolbox (quarantined); not callable; runnable.",
        "  - grants: none — every irreversible act (a send, a delete) is denied on a background run until its instructions say who",
        "  - [blocked] bare has no toolbox, so it is quarantined until one is set → fix: set-toolbox-from-apps (Set toolbox from its apps)",
      ].join("\n"),
    );
    expect(integrationsText([])).toBe("All integrations are ready.");
    expect(integrationsText(mailDown)).toBe("  - Email account: not configured — no account → fix: open-email-settings (Open email settings)");
  });
});

describe("agent store", () => {
  beforeEach(resetAgentStoreForTests);
  const run = (i: number, status: AgentRunRecord["status"] = "completed"): AgentRunRecord => ({ id: `r${i}`, ts: i, prompt: "", result: "", durationMs: 0, status });
  it("keeps 25 ordinary runs plus the special ones", () => {
    const h = [run(0, "suspended"), ...Array.from({ length: 30 }, (_, i) => run(i + 1)), run(99, "expired")];
    const kept = trimHistory(h);
    expect(kept).toHaveLength(27);
    expect(kept.map((r) => r.id)).toContain("r99");
  });
  it("records runs by id and fails the interrupted ones", () => {
    const a = createAgent({ name: "x", instructions: "i" });
    recordRun(a.id, run(1, "running"));
    recordRun(a.id, { ...run(1), status: "running", result: "half" });
    expect(useAgentStore.getState().agents[0].history).toHaveLength(1);
    expect(failInterruptedRuns("interrupted (app closed mid-run)")).toBe(1);
    expect(useAgentStore.getState().agents[0].history[0]).toMatchObject({ status: "failed", error: "interrupted (app closed mid-run)" });
  });
  it("finds agents by run name and migrates old corpora", () => {
    createAgent({ name: "News Digest", instructions: "i" });
    createAgent({ name: "mailer-agent", instructions: "i" });
    expect(byNameForRun("news digest")?.name).toBe("News Digest");
    expect(byNameForRun("mailer")?.name).toBe("mailer-agent");
    expect(
      migrateAgents({ agents: [{ id: "a", corpus: { folder: "/d", chunkCount: 3 } }, { id: "b", corpus: {} }] }, 1).agents!.map((a) => a.corpus),
    ).toEqual([{ mode: "linked", source: "/d", chunkCount: 3, lastIndexedAt: undefined }, undefined]);
  });
  it("imported agents get no grants, no system tier and an empty toolbox", () => {
    const a = createAgent({ name: "imp", instructions: "email bob@example.com", origin: "imported", system: true });
    expect(a).toMatchObject({ grants: [], system: false, toolGrants: [] });
  });
});
