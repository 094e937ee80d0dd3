// The irreversible-act ledger in the core's own journal.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { installConsoleShell, type ConsoleShell } from "../../test/consoleInvoke";
import { dispatchTool, setActLedger } from "./dispatch";
import { actKey, journalActLedger } from "./ledger";
import { registerToolTable, resetToolRegistry } from "./registry";

describe("the act ledger through the real core", () => {
  let shell: ConsoleShell;
  beforeAll(async () => {
    shell = await installConsoleShell();
    setActLedger(journalActLedger);
  }, 60_000);
  afterAll(async () => {
    resetToolRegistry();
    await shell?.remove();
  });

  it("reads an entry open while the act runs, then done", async () => {
    const key = actKey("t", { a: 1 }, "run-1");
    expect(await journalActLedger.read(key)).toBe("absent");
    await journalActLedger.open(key, { actClass: "send", tool: "t", key }, "run-1");
    expect(await journalActLedger.read(key)).toBe("open");
    await journalActLedger.close(key, "done", { head: "Sent" });
    expect(await journalActLedger.read(key)).toBe("done");
  });

  it("records a retry of a failed act as a further attempt, so its success still counts", async () => {
    const key = actKey("t", { b: 2 }, "run-2");
    expect(await journalActLedger.read(key)).toBe("absent");
    await journalActLedger.open(key, {}, null);
    await journalActLedger.close(key, "failed", null);
    expect(await journalActLedger.read(key)).toBe("failed");
    await journalActLedger.open(key, {}, null);
    expect(await journalActLedger.read(key)).toBe("open");
    await journalActLedger.close(key, "done", null);
    expect(await journalActLedger.read(key)).toBe("done");
  });

  it("keeps a background send from running twice in the same slot", async () => {
    let sends = 0;
    registerToolTable("mail", () => [
      {
        def: { name: "agent_tools_email_send_email_now_headless", description: "", inputSchema: { type: "object", properties: {} } },
        dispatch: async () => `Sent email #${++sends}`,
      },
    ]);
    const runtime = { runId: "run-ledger", gate: { agentName: "Digest", grants: [{ capability: "send", scope: ["@x.com"] }], scheduleId: "sch-9" } };
    expect(await dispatchTool("agent_tools_email_send_email_now_headless", { to: "a@x.com", body: "hi" }, "autonomous", runtime)).toBe("Sent email #1");
    expect(await dispatchTool("agent_tools_email_send_email_now_headless", { body: "hi", to: "a@x.com" }, "autonomous", { ...runtime, runId: "run-retry" })).toBe(
      "(already performed this action — skipped to avoid a duplicate)",
    );
    expect(sends).toBe(1);
  });
});
