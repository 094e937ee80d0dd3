import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { showChoices, pickChoice, useChoiceOverlay } from "./choice";
import { checkLink, normalizeUrl, LINK_REFUSED } from "./links";
import { formattingKind, literalBody, asksForWriting, renameQuestion } from "./packText";
import { dispatchFunction, getFunction, inputPreview, registerFunction, registerPlugin, capabilities, type FunctionRecord } from "./registry";
import { _resetRegistriesForTests, callBackend, functionAudit, setPlatform } from "./registry.test-support";
import { PAGE_CURRENT, parseOrdinal, resolveRef, resolveTargets, listCandidates } from "./targets";
import { EgressForbidden } from "../net/posture";

const fn = (id: string, handler: FunctionRecord["handler"] = () => ({ summary: "done" })): FunctionRecord => ({
  id,
  label: id,
  handler,
});

beforeEach(() => {
  _resetRegistriesForTests();
  for (const m of ["error", "warn", "info", "debug"] as const) vi.spyOn(console, m).mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("function registry", () => {
  it("refuses another owner's id and keeps the first; replaces only when allowed", async () => {
    registerFunction("mail", fn("send", () => ({ summary: "mail's" })));
    expect(registerFunction("chat", fn("send", () => ({ summary: "chat's" })))).toBe(false);
    expect(console.error).toHaveBeenCalledWith(
      '[functions] CROSS-OWNER duplicate id "send": "chat" tried to replace "mail". Ids must be unique across owners — namespace or gate one of them. Keeping the first ("mail").',
    );
    expect((await dispatchFunction("send", {}, { triggeredBy: "test" })).summary).toBe("mail's");
    expect(registerFunction("chat", fn("send", () => ({ summary: "chat's" })), { allowReplace: true })).toBe(true);
    expect(console.warn).toHaveBeenCalledWith('[functions] "chat" intentionally replaces "mail" for id "send"');
    expect((await dispatchFunction("send", {}, { triggeredBy: "test" })).summary).toBe("chat's");
  });

  it("an unknown id throws", async () => {
    await expect(dispatchFunction("nope", {}, { triggeredBy: "t" })).rejects.toThrow("Function not registered: nope");
  });

  it("audits each call with a redacted, cut preview and strips secrets from the output", async () => {
    registerFunction("p", {
      ...fn("login", () => ({ output: { user: "ada", sessionToken: "s3", nested: { apiKey: "k" } }, summary: "ok" })),
      secretKeys: ["pin"],
    });
    const out = await dispatchFunction("login", { user: "ada", password: "hunter2", pin: "1234", Token: "t" }, { triggeredBy: "intent" });
    expect(out.output).toEqual({ user: "ada", nested: {} });
    const rec = functionAudit().at(-1)!;
    expect(rec).toMatchObject({ functionId: "login", triggeredBy: "intent", status: "ok", level: "info", outputSummary: "ok" });
    expect(rec.inputPreview).toBe('{"user":"ada","password":"«redacted»","pin":"«redacted»","Token":"«redacted»"}');
    expect(rec.inputPreview).not.toContain("hunter2");
  });

  it.each([
    [200, 200],
    [201, 200],
  ])("a preview of %i characters is %i long", (len, shown) => {
    const text = JSON.stringify({ t: "x".repeat(len - 8) });
    expect(text).toHaveLength(len);
    const p = inputPreview(JSON.parse(text));
    expect(p).toHaveLength(shown);
    if (len > 200) expect(p.endsWith("...")).toBe(true);
  });

  it("records refusals of the network posture apart from failures, and rethrows both", async () => {
    registerFunction("p", fn("fetch", () => {
      throw new EgressForbidden("llm-remote" as never, "offline" as never);
    }));
    registerFunction("p", fn("boom", () => {
      throw new Error("bad input");
    }));
    await expect(dispatchFunction("fetch", {}, { triggeredBy: "t" })).rejects.toBeInstanceOf(EgressForbidden);
    await expect(dispatchFunction("boom", {}, { triggeredBy: "t" })).rejects.toThrow("bad input");
    expect(functionAudit().map((r) => [r.status, r.level])).toEqual([
      ["refused", "warn"],
      ["error", "error"],
    ]);
    expect(functionAudit()[1]!.errorMessage).toBe("bad input");
  });

  it("keeps the last 500 audit records", async () => {
    registerFunction("p", fn("tick"));
    for (let i = 0; i < 503; i++) await dispatchFunction("tick", { i }, { triggeredBy: "t" });
    expect(functionAudit()).toHaveLength(500);
    expect(functionAudit()[0]!.inputPreview).toBe('{"i":3}');
  });

  it("answers every backend as missing: none is served to functions", async () => {
    await expect(callBackend("mail_send", {})).rejects.toThrow("Backend mail_send failed: 404 not registered");
  });
});

describe("plug-in registry", () => {
  afterEach(() => setPlatform("desktop-linux", () => false));

  it.each([
    [{ platforms: ["web"] }, "requires web, current is desktop-linux"],
    [{ platforms: ["desktop"] }, null],
    [{ requiresCapabilities: ["system-tray"] }, "missing capabilities: system-tray"],
    [{ requiresCapabilities: ["dbus", "global-shortcut"] }, "missing capabilities: global-shortcut"],
    [{ requiresCapabilities: ["notifications"] }, "missing capabilities: notifications"],
  ])("%j → %j", (extra, why) => {
    setPlatform("desktop-linux", () => false);
    expect(registerPlugin({ id: "x", label: "X", mode: "action", ...(extra as object) })).toBe(why);
  });

  it("claims only what the GTK shell has, and outside the shell only what a browser page has", () => {
    setPlatform("desktop-linux", () => true);
    expect([...capabilities()].sort()).toEqual(["dbus", "file-picker", "native-window", "notifications", "shell.open", "webview.iframe"]);
    // No platform chosen: the page under test has no shell, so it is the web.
    setPlatform(null, () => false);
    expect([...capabilities()].sort()).toEqual(["shell.open", "webview.iframe"]);
    expect(registerPlugin({ id: "x", label: "X", mode: "action", platforms: ["desktop"] })).toBe("requires desktop, current is web");
  });

  it("a second plug-in of the same id replaces the first, with its functions", async () => {
    registerPlugin({ id: "notes", label: "Notes", mode: "page", functions: [fn("notes.open", () => ({ summary: "v1" }))] });
    registerPlugin({ id: "notes", label: "Notes", mode: "page", functions: [fn("notes.open", () => ({ summary: "v2" }))] });
    expect(console.warn).toHaveBeenCalledWith('[plugins] duplicate registration for "notes" — replacing');
    expect(getFunction("notes.open")).toBeDefined();
    expect((await dispatchFunction("notes.open", {}, { triggeredBy: "t" })).summary).toBe("v2");
  });
});

describe("choice overlay", () => {
  let ran: number[];
  beforeEach(() => {
    ran = [];
    showChoices(
      "Pick",
      ["Save", "Save as", "Share", "Export PDF", "Close tab"].map((label, i) => ({ label, run: () => void ran.push(i + 1) })),
    );
  });

  it.each([
    ["three", 3],
    ["number 3", 3],
    ["no. 3", 3],
    ["pick 2", 2],
    ["select number five.", 5],
    ["save", 1], // an exact label wins over "Save as"
    ["sh", 3],
    ["export", 4],
  ])("%j runs item %i and closes", (text, n) => {
    expect(pickChoice(text)).toBe(true);
    expect(ran).toEqual([n]);
    expect(useChoiceOverlay.getState().open).toBe(false);
  });

  it.each(["never mind", "cancel.", "0", "Escape"])("%j closes without running anything", (text) => {
    expect(pickChoice(text)).toBe(true);
    expect(ran).toEqual([]);
    expect(useChoiceOverlay.getState().open).toBe(false);
  });

  it.each(["seven", "s", "open the mail"])("%j is not handled and the overlay stays", (text) => {
    expect(pickChoice(text)).toBe(false);
    expect(ran).toEqual([]);
    expect(useChoiceOverlay.getState().open).toBe(true);
  });

  it("dismisses itself after its time to live", () => {
    vi.useFakeTimers();
    try {
      showChoices("Brief", [{ label: "a", run: () => {} }], { ttlMs: 1000 });
      vi.advanceTimersByTime(999);
      expect(useChoiceOverlay.getState().open).toBe(true);
      vi.advanceTimersByTime(1);
      expect(useChoiceOverlay.getState().open).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("targets and references", () => {
  const t = (...labels: string[]) => labels.map((label) => ({ label }));
  it.each([
    ["save", t("Save", "Save as"), "one:Save"],
    ["sav", t("Save", "Save as"), "many:Save,Save as"],
    ["as", t("Save", "Save as"), "one:Save as"],
    ["print", t("Save", "Save as"), "none"],
    ["  ", t("Save"), "none"],
  ])("%j", (text, targets, want) => {
    const r = resolveTargets(text, targets);
    const got = r.kind === "one" ? `one:${r.target.label}` : r.kind === "many" ? `many:${r.targets.map((x) => x.label)}` : "none";
    expect(got).toBe(want);
  });

  it.each([
    ["the second one", 2],
    ["#3", 3],
    ["last", 4],
    ["tenth", 10],
    ["0", null],
    ["second hand", null],
  ])("ordinal %j → %j", (text, n) => expect(parseOrdinal(text, 4)).toBe(n));

  const pages = ["Budget 2024", "Budget 2025", "Budget draft", "Plan"].map((title, i) => ({ id: `p${i}`, title }));
  const current = pages[3]!;
  it.each([
    ["", "one:Plan"],
    ["this page", "one:Plan"],
    ["p1", "one:Budget 2025"],
    ["the second one", "one:Budget 2025"],
    ["“plan”", "one:Plan"],
    ["budget", "ambiguous:1. “Budget 2024”, 2. “Budget 2025”, 3. “Budget draft”"],
    ["draft", "one:Budget draft"],
    ["minutes", "none"], // an unmatched name never falls back to the open page
    ["ninth", "none"],
  ])("page %j", (ref, want) => {
    const r = resolveRef(ref, pages, current, PAGE_CURRENT);
    const got = r.kind === "one" ? `one:${r.item.title}` : r.kind === "ambiguous" ? `ambiguous:${listCandidates(r.candidates)}` : "none";
    expect(got).toBe(want);
  });
});

describe("page words", () => {
  it.each([
    ["14px", "size"],
    ["1.5 em", "size"],
    ["120%", "size"],
    ["#ff0000", "look"],
    ["rgb(1, 2, 3)", "look"],
    ["dark blue", "look"],
    ["bold", "look"],
    ["uppercase", "look"],
    ["Q3 Plan", null],
    ["Blue Team", null],
  ])("%j reads as %j", (title, kind) => expect(formattingKind(title)).toBe(kind));

  it("asks about a bare colour but renames a quoted one", () => {
    expect(renameQuestion("red")).toBe(
      "Did you mean the page’s NAME, or how the title LOOKS? “red” reads like a formatting value. To RENAME the page, quote it: “rename this page to \"red\"”. To FORMAT the title, say “make the title red”.",
    );
    expect(renameQuestion("14pt")).toContain("say “set the title font size to 14pt”.");
    expect(renameQuestion('"red"')).toBe(null);
  });

  it.each([
    ['called Notes with the text "buy milk"', "buy milk"],
    ["that says hello world", "hello world"],
    ['"Dear team,"', "Dear team,"],
    ["about our Q3 results", null],
    ["with the text summarising the meeting", null],
    ["with 200 words on tides", null],
  ])("body of %j is %j", (rest, body) => expect(literalBody(rest)).toBe(body));

  it("a request to write goes to the agent", () => {
    expect(asksForWriting("about our Q3 results")).toBe(true);
    expect(asksForWriting('with the text "about"')).toBe(false);
  });
});

describe("link policy", () => {
  it.each([
    ["example.org", { ok: true, url: "https://example.org/" }],
    ["http://example.org/a?b=1", { ok: true, url: "http://example.org/a?b=1" }],
    ["localhost:8080", { ok: true, url: "https://localhost:8080/" }],
    ["mailto:ada@example.org", { ok: true, url: "mailto:ada@example.org" }],
    ["tel:+441234", { ok: false, reason: LINK_REFUSED }],
    ["file:///etc/passwd", { ok: false, reason: LINK_REFUSED }],
    ["javascript:alert(1)", { ok: false, reason: LINK_REFUSED }],
    ["", { ok: false, reason: "openExternal: url is empty" }],
  ])("%j", (url, verdict) => expect(checkLink(url)).toEqual(verdict));

  it("adds https only to a bare address", () => {
    expect(normalizeUrl("  example.org/x ")).toBe("https://example.org/x");
    expect(normalizeUrl("ftp://x")).toBe("ftp://x");
  });
});
