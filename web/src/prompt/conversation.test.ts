/// <reference types="node" />
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { conversationTail } from "../commands/conversation";
import { appendContext, appendTurn, contextHistory, coreBackend, historyFor, memoryBackend, NOT_COMPLETED, parseLine, setContextLimits, SESSION_IDLE_MS, type ConversationBackend } from "./conversation";
import { setConversationBackend } from "./conversation.test-support";

const reply = (text: string, kind: "reply" | "error" | "ask" = "reply") => ({ kind, reply: text, receipts: [], verdicts: [] });

afterEach(() => {
  setConversationBackend(null);
  setContextLimits({ enabled: true, maxBytes: 5000 });
});

describe("a page's conversation in memory", () => {
  it("gives the lines after the last marker as messages, a failed turn standing in as not completed", async () => {
    const b = memoryBackend();
    setConversationBackend(b);
    const t0 = 1_000_000;
    await appendTurn("p1", { prompt: "old", runId: "r0", startedAt: t0, turn: reply("old answer") }, t0);
    await b.append("p1", JSON.stringify({ role: "marker", reply: "session-reset", ts: t0 + 5 }));
    await appendTurn("p1", { prompt: "make a table", runId: "r1", startedAt: t0 + 10, turn: reply("(failed: boom)", "error") }, t0 + 10);
    await appendTurn("p1", { prompt: "which city?", runId: "r2", startedAt: t0 + 20, turn: reply("Paris.") }, t0 + 20);
    expect(await historyFor("p1", t0 + 60_000)).toEqual([
      { role: "user", content: "make a table" },
      { role: "assistant", content: NOT_COMPLETED },
      { role: "user", content: "which city?" },
      { role: "assistant", content: "Paris." },
    ]);
  });

  it("starts over after 30 idle minutes, leaving a marker", async () => {
    const b = memoryBackend();
    setConversationBackend(b);
    const t0 = 5_000_000;
    await appendTurn("p2", { prompt: "hello", runId: "r1", startedAt: t0, turn: reply("hi") }, t0);
    expect(await historyFor("p2", t0 + 1 + SESSION_IDLE_MS + 60_000)).toEqual([]);
    const lines = (await b.tail("p2", 10)).map((l) => JSON.parse(l));
    expect(lines.at(-1)).toMatchObject({ role: "marker", reply: "session-reset" });
    expect(await historyFor("p2", t0 + 2 + SESSION_IDLE_MS + 60_000)).toEqual([]);
    expect((await b.tail("p2", 10)).length).toBe(3);
  });

  it("reads older lines that carry content instead of reply", () => {
    expect(parseLine('{"role":"assistant","content":"legacy text","ts":5}')).toMatchObject({ role: "assistant", reply: "legacy text", ts: 5 });
    expect(parseLine("not json")).toBeNull();
    expect(parseLine('{"role":"system","reply":"x"}')).toBeNull();
  });

  it("writes the user line, then the assistant line one millisecond later", async () => {
    const b = memoryBackend();
    setConversationBackend(b);
    await appendTurn("p3", { prompt: "q", runId: "r9", startedAt: 40, turn: { kind: "reply", reply: "a", receipts: ["— r"], verdicts: ["⚠ v"] } }, 100);
    expect((await b.tail("p3", 5)).map((l) => JSON.parse(l))).toEqual([
      { role: "user", reply: "q", ts: 100, startedAt: 40, runId: "r9" },
      { role: "assistant", kind: "reply", reply: "a", ts: 101, receipts: ["— r"], verdicts: ["⚠ v"], effect: null, runId: "r9" },
    ]);
  });

  it("falls back to memory when the core refuses, and says so in the log", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const broken: ConversationBackend = { ...memoryBackend(), append: async () => Promise.reject(new Error("disk full")) };
    setConversationBackend(broken);
    await appendTurn("p4", { prompt: "q", runId: "r", startedAt: 1, turn: reply("a") }, 2);
    expect(warn.mock.calls.some((c) => String(c[0]).startsWith("[conversationCache]"))).toBe(true);
    warn.mockRestore();
  });
});

describe("the agent context cache", () => {
  it("appends turns under headings and reads them back", async () => {
    setConversationBackend(memoryBackend());
    await appendContext("agent", "first question", "first answer\n\n");
    await appendContext("agent", "second", "two");
    expect(await contextHistory("agent")).toEqual([
      { role: "user", content: "first question" },
      { role: "assistant", content: "first answer" },
      { role: "user", content: "second" },
      { role: "assistant", content: "two" },
    ]);
  });

  it("cuts the tail to its first whole turn heading and follows the switch", async () => {
    setConversationBackend(memoryBackend());
    await appendContext("agent", "x".repeat(200), "old");
    await appendContext("agent", "recent", "yes");
    setContextLimits({ enabled: true, maxBytes: 60 });
    expect(await contextHistory("agent")).toEqual([
      { role: "user", content: "recent" },
      { role: "assistant", content: "yes" },
    ]);
    setContextLimits({ enabled: false, maxBytes: 5000 });
    expect(await contextHistory("agent")).toEqual([]);
  });
});

describe("against the real core", () => {
  let shell: ConsoleShell;
  beforeAll(async () => {
    shell = await installConsoleShell();
  }, 30_000);
  afterAll(async () => {
    await shell?.remove();
  });

  it("keeps 400 lines once the file passes 410", async () => {
    setConversationBackend(coreBackend);
    for (let i = 0; i < 205; i++) await appendTurn("page-trunc", { prompt: `q${i}`, runId: `r${i}`, startedAt: i, turn: reply(`a${i}`) }, 1_000 + i * 2);
    const lines = await conversationTail("page-trunc", 1000);
    expect(lines.length).toBeLessThanOrEqual(410);
    expect(lines.length).toBeGreaterThanOrEqual(400);
    expect(JSON.parse(lines.at(-1)!)).toMatchObject({ role: "assistant", reply: "a204" });
    // 410 lines after the 205th turn: the file was cut to 400 on the 206th line.
    await appendTurn("page-trunc", { prompt: "q205", runId: "r205", startedAt: 0, turn: reply("a205") }, 5_000);
    const after = await conversationTail("page-trunc", 1000);
    expect(after.length).toBe(400);
    expect(JSON.parse(after[0])).toMatchObject({ role: "user", reply: "q6" });
  }, 60_000);

  it("round-trips the agent context through the core", async () => {
    setConversationBackend(coreBackend);
    await appendContext("agent", "what is up", "all good");
    expect(await contextHistory("agent")).toEqual([
      { role: "user", content: "what is up" },
      { role: "assistant", content: "all good" },
    ]);
  });
});
