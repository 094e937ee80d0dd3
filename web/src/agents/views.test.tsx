import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { mountEachTest } from "../test/mount";
import AgentsCanvas from "./AgentsCanvas";
import { SchedulesSettings } from "./SchedulesSettings";
import { createAgent, recordRun, resetAgentStoreForTests } from "./store";
import { resetSchedulesForTests, upsertForAgent } from "./schedules";

const m = mountEachTest();
beforeEach(() => {
  resetAgentStoreForTests();
  resetSchedulesForTests();
});

describe("the Schedules page and the agents canvas", () => {
  it("say plainly what to do first without agents", () => {
    act(() => m.root.render(<SchedulesSettings />));
    expect(m.host.textContent).toContain("No agents yet — create one in the Agents canvas first, then schedule it.");
    act(() => m.root.render(<AgentsCanvas page={{} as never} readOnly={false} />));
    expect(m.host.textContent).toContain("No agents yet — create one below.");
  });

  it("list schedules and show an agent's row, schedule and history", () => {
    const a = createAgent({ name: "morning-news", instructions: "every morning email me the news", toolGrants: [] });
    upsertForAgent(a.id, { kind: "time", at: { hour: 7, minute: 30 } });
    recordRun(a.id, { id: "r1", ts: 1, prompt: "", result: "sent the news", durationMs: 5, status: "completed" });
    act(() => m.root.render(<SchedulesSettings />));
    expect(m.host.querySelector("tbody tr")?.textContent).toMatch(/^Morning Newsdaily at 07:30in /);
    expect(m.host.querySelector("button[type=submit]")?.textContent).toBe("Add schedule");
    act(() => m.root.render(<AgentsCanvas page={{} as never} readOnly={false} />));
    expect(m.host.textContent).toContain("morning-news: no apps pinned; toolbox 0 tools; not callable; runnable.");
    expect(m.host.textContent).toContain("daily at 07:30");
    expect(m.host.querySelector("[data-status=completed]")?.textContent).toContain("sent the news");
  });
});
