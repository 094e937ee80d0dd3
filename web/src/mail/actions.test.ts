import { afterEach, describe, expect, it } from "vitest";
import { acted, onDomAction } from "../core/actionBus";
import { actionSpecErrors } from "../router/actions";
import { registerAction, routePrompt, setupRouterKernel } from "../router/lane";
import { resetRouter } from "../router/lane.test-support";
import { setForegroundRunner } from "../router/seam";
import { dispatchFunction, registerFunction } from "../actions/registry";
import { _resetRegistriesForTests } from "../actions/registry.test-support";
import { rebuildAllCaches } from "../core/storage/caches";
import { useMailAccounts } from "./accounts";
import { memoryPut, memoryStats, messageKey } from "./cache";
import { mailActions, registerMail } from "./register";

// The router refuses an action that breaks its rules, and a refused action
// is never routed to: every mail action has to pass them.
describe("mail actions", () => {
  it("all pass the router's rules", () => {
    for (const a of mailActions()) expect([a.id, actionSpecErrors(a)]).toEqual([a.id, []]);
  });
});

describe("mail prompts routed to the open inbox", () => {
  afterEach(() => {
    resetRouter();
    setForegroundRunner(null);
  });

  it.each([
    ["open the email from the bank", { kind: "open", ref: "the bank" }],
    ["open the message about the budget", { kind: "open", ref: "the budget" }],
    ["forward this to x@y.example", { kind: "forward", to: "x@y.example" }],
    ["forward it", { kind: "forward" }],
    ["mark this as read", { kind: "mark-read" }],
  ])("%s reaches the inbox with %j", async (prompt, detail) => {
    resetRouter();
    setForegroundRunner(() => undefined);
    for (const a of mailActions()) registerAction(a);
    await setupRouterKernel();
    const seen: unknown[] = [];
    const off = onDomAction("halm:email-op", (ev) => (seen.push(ev.detail), acted()));
    try {
      expect(await routePrompt(prompt, { surface: "email" })).toMatchObject({ kind: "ran" });
    } finally {
      off();
    }
    expect(seen).toEqual([detail]);
  });
});

describe("compose opened from a prompt", () => {
  it.each<[string, Record<string, unknown>, string, string, string]>([
    ["email this to ann@x.com", {}, "", "Page text", "Page text"],
    ["send an email to Sam about the budget", {}, "", "Budget figures", "Budget figures"],
    ["write a message to bob@x.com", {}, "the selected line", "Page text", "the selected line"],
    ["send an email to Sam", { body: "Given body" }, "sel", "Page text", "Given body"],
    ["reply to this", {}, "", "Page text", ""],
  ])("%s starts its body from the arguments, the selection or the page", async (prompt, args, selection, base, body) => {
    const { composePrefill } = await import("./compose");
    expect(composePrefill(prompt, args, selection, base, "Plan").fields.body ?? "").toBe(body);
  });
});

describe("the mail canvas's tools", () => {
  it("each tool that does not write mail tells the model its own task", async () => {
    const { emailCanvas, EMAIL_AI_SYSTEM } = await import("./kind");
    const handle = { getText: () => "Subject: x" } as never;
    const systems = ["summarize-thread", "extract-actions", "draft-response"].map((id) => emailCanvas.handleTool!(id, handle).system);
    expect(new Set(systems).size).toBe(3);
    expect(systems[2]).toBe(EMAIL_AI_SYSTEM);
  });
});

describe("plug-in functions and the active mailbox", () => {
  afterEach(() => {
    _resetRegistriesForTests();
    useMailAccounts.setState({ accounts: [], activeAccountId: "" });
  });

  it("a function's context names the active account's address", async () => {
    registerMail({ registerOverlay: () => {}, openOverlay: () => {}, openSurface: () => {}, basePage: () => ({ title: "", text: "" }) });
    const seen: Array<string | null | undefined> = [];
    registerFunction("t", { id: "t.who", label: "who", handler: async (_i, ctx) => (seen.push(ctx.accounts.email), { output: null }) });
    await dispatchFunction("t.who", {}, { triggeredBy: "test" });
    const account = { id: "a1", label: "Work", imapHost: "", imapPort: 993, imapUser: "ada@work.example", smtpHost: "", smtpPort: 465, smtpUser: "" };
    useMailAccounts.setState({ accounts: [account as never], activeAccountId: "a1" });
    await dispatchFunction("t.who", {}, { triggeredBy: "test" });
    expect(seen).toEqual([null, "ada@work.example"]);
  });

  it("rebuilding the caches drops the messages held in memory", async () => {
    registerMail({ registerOverlay: () => {}, openOverlay: () => {}, openSurface: () => {}, basePage: () => ({ title: "", text: "" }) });
    memoryPut(messageKey("a1", "INBOX", "7"), { id: "7", subject: "Hi", bodyText: "hello" } as never);
    expect(memoryStats().entries).toBe(1);
    expect(await rebuildAllCaches()).toContain("email");
    expect(memoryStats().entries).toBe(0);
    expect(JSON.parse(localStorage.getItem("halm.cache.meta.email")!)).toMatchObject({ cacheVersion: 1 });
  });
});
