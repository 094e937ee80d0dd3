import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ToolDecl } from "../../ai/types";
import { call, say, scriptedAdapter } from "../../test/scriptedAdapter";
import {
  accessToHeldServer,
  bindQueuedEntry,
  connectedServers,
  declareManifest,
  declareStanding,
  declarationPrompt,
  DECLARE_TIMEOUT_MS,
  memorySentence,
  rebindScheduleManifest,
  setDeclarationSeams,
} from "./declare";
import { resetRunAnywayMemory } from "./declare.test-support";
import { fetchableHostNote, fetchableTest } from "./fetchable";
import { forbiddenKinds, manifestSummary, normaliseManifest, validateManifest, type RunManifest } from "./manifest";

const declared = (input: unknown) => scriptedAdapter([call({ name: "declare_manifest", input })]);
const MAIL_TOOLS = [
  { name: "agent_tools_email_inbox_fetch_both" },
  { name: "agent_tools_email_inbox_search_both" },
  { name: "agent_tools_email_send_email_headed" },
  { name: "agent_tools_calendar_list_events_both" },
];
const show: RunManifest = { deliverables: [{ kind: "show" }] };

beforeEach(() => {
  resetRunAnywayMemory();
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("manifest checks", () => {
  it("collects every fault, not only the first", () => {
    expect(validateManifest(null)).toEqual(["manifest is not an object"]);
    expect(validateManifest({ deliverables: "x", note: 5 })).toEqual(["deliverables is not an array", "note must be a string ≤ 500 chars"]);
    expect(validateManifest({ deliverables: [] })).toEqual(["deliverables is empty"]);
    expect(validateManifest({ deliverables: Array.from({ length: 13 }, () => ({ kind: "show" })) })).toEqual(["too many deliverables (13 > 12)"]);
    expect(
      validateManifest({
        deliverables: [
          7,
          { kind: "tweet" },
          { kind: "send", target: "" },
          { kind: "write", target: "elsewhere" },
          { kind: "write", target: "named: " },
          { kind: "show", forbid: "yes", order: Infinity, condition: "c".repeat(301) },
          { kind: "show", intent: "research" },
          { kind: "write", target: "new", intent: "verbatim", sections: ["A"] },
          { kind: "write", target: "new", intent: "research", sections: ["A", "B", "C", "D", "E"] },
          { kind: "write", target: "new", intent: "research", sections: [" "] },
        ],
      }),
    ).toEqual([
      "deliverable[0] is not an object",
      'deliverable[1].kind "tweet" is not in the closed vocabulary',
      "deliverable[2].target must be a non-empty string ≤ 200 chars",
      'deliverable[3].target "elsewhere" is not a write target (active|new|sheet|deck|named:<title>)',
      "deliverable[4].target named:<title> needs a title",
      "deliverable[5].forbid must be a boolean",
      "deliverable[5].order must be a finite number",
      "deliverable[5].condition must be a string ≤ 300 chars",
      'deliverable[6].intent "research" is not a write intent (verbatim|transform|research) on a write',
      "deliverable[7].sections is licensed only by write + intent: research",
      "deliverable[8].sections must be 1..4 non-empty titles ≤ 80 chars",
      "deliverable[9].sections must be 1..4 non-empty titles ≤ 80 chars",
    ]);
  });

  it("normalises: unknown kinds and bad fields go, duplicates fold, sections are cleaned", () => {
    const long = `  ${"t".repeat(90)} `;
    expect(
      normaliseManifest({
        deliverables: [
          { kind: "nope" },
          { kind: "show", target: "", forbid: "x", order: NaN, condition: "" },
          { kind: "show" },
          { kind: "send", target: "bob", forbid: true },
          { kind: "send", target: "bob", forbid: true, order: 2 },
          { kind: "draft", intent: "verbatim" },
          { kind: "write", target: "new", intent: "research", sections: [" Intro ", "Intro", "", long, "B", "C", "D"] },
        ],
        note: "n".repeat(600),
      }),
    ).toEqual({
      deliverables: [
        { kind: "show" },
        { kind: "send", target: "bob", forbid: true },
        { kind: "draft" },
        { kind: "write", target: "new", intent: "research", sections: ["Intro", "t".repeat(80), "B", "C"] },
      ],
      note: "n".repeat(500),
    });
    // what survives normalising must still pass: a bad write target leaves no manifest
    expect(normaliseManifest({ deliverables: [{ kind: "write", target: "elsewhere" }] })).toBeNull();
    expect(normaliseManifest({ deliverables: Array.from({ length: 13 }, (_, i) => ({ kind: "send", target: `p${i}` })) })).toBeNull();
  });

  it("summarises and lists forbidden kinds", () => {
    const m: RunManifest = { deliverables: [{ kind: "write", target: "new" }, { kind: "show" }, { kind: "send", forbid: true }, { kind: "send", target: "x", forbid: true }] };
    expect(manifestSummary(m)).toBe("write:new + show (forbid: send, send:x)");
    expect(manifestSummary({ deliverables: [{ kind: "delete", forbid: true }] })).toBe("(nothing declared) (forbid: delete)");
    expect(forbiddenKinds(m)).toEqual(["send"]);
  });
});

describe("memory sentences", () => {
  it.each([
    ["Remember that my favourite colour is teal", "memory"],
    ["  please remember my dentist is Dr. Lee", "memory"],
    ["Keep in mind that we ship on Fridays", "memory"],
    ["Don't forget that I'm vegetarian", "memory"],
    ["forget my address", "delete"],
    ["Please delete the saved facts", "delete"],
    ["erase my memory", "delete"],
    ["clear everything you've remembered", "delete"],
    ["What do you remember about me?", null],
    ["remembering is hard", null],
  ])("%s → %s", (text, kind) => {
    const m = memorySentence(text);
    expect(m?.deliverables[0].kind ?? null).toBe(kind);
    if (kind === "delete") expect(m?.deliverables[0].target).toBe("memory");
  });

  it("declares them without a model call", async () => {
    const a = scriptedAdapter();
    const d = await declareManifest(a, "Remember that my favourite colour is teal", { surface: "foreground" });
    expect(d.manifest).toEqual({ deliverables: [{ kind: "memory" }] });
    expect(a.requests).toHaveLength(0);
  });
});

describe("the fetchable test", () => {
  it.each([
    ["", show, false, "empty"],
    ["what's in my inbox", null, false, "run is undeclared — the ask stands"],
    ["what's in my inbox", { deliverables: [{ kind: "send" }] }, false, "run declares send — a wrong guess is not recoverable"],
    ["that report from Monday", show, false, "deixis — the user pointed at something not in context"],
    ["which inbox messages matter", show, false, "a choice, not a lookup"],
    ["the inbox messages or the calendar entries?", show, false, "a choice, not a lookup"],
    ["two inbox messages match", show, false, "candidates are known and do not settle it"],
    ["the inbox messages it should cover", show, false, "a decision about what OUGHT to be — only the user can answer"],
    ["the date for those inbox messages", show, false, "deixis — the scope points at something not in context"],
    ["the recipient's address", show, false, "not a data-retrieval request — only the user can supply this"],
    ["what's in my inbox and the budget", show, false, 'not a data-retrieval request — "the budget" is something only the user can supply'],
    ["the list of photos", show, false, 'no tool in this loadout answers it — nothing reads "photos"'],
    ["what's in my inbox", show, true, '"inbox" is served by agent_tools_email_inbox_fetch_both'],
    ["the list of events in my calendar", show, true, '"events" is served by agent_tools_calendar_list_events_both'],
    ["inbox messages", { deliverables: [{ kind: "show" }, { kind: "send", forbid: true }] }, true, '"inbox" is served by agent_tools_email_inbox_fetch_both'],
  ] as Array<[string, RunManifest | null, boolean, string]>)("%j", (q, m, yes, reason) => {
    const v = fetchableTest(q, MAIL_TOOLS, m);
    expect([v.fetchable, v.reason]).toEqual([yes, reason]);
  });

  it("a sending tool is no read tool even with a read word in its name", () => {
    expect(fetchableTest("the list of emails", [{ name: "agent_tools_email_send_list_headed" }], show).fetchable).toBe(false);
  });

  it("writes the host note with at most three lines", () => {
    const note = fetchableHostNote(Array.from({ length: 4 }, (_, i) => ({ question: `q${i}`, tool: "t" })));
    expect(note.split("\n")).toEqual([
      "(Host note: you are HOLDING tools for the following. Do NOT ask the user for them — fetch them:",
      "  • q0 → call `t`",
      "  • q1 → call `t`",
      "  • q2 → call `t`",
      "If a tool returns nothing, say so; do not ask the user to paste the data.)",
    ]);
  });
});

describe("connected services", () => {
  it("lists servers and recognises access phrases about them", () => {
    const tools = [{ name: "linear__list_issues" }, { name: "github__search" }, { name: "linear__create" }, { name: "plain_tool" }];
    expect(connectedServers(tools)).toEqual(["github", "linear"]);
    expect(accessToHeldServer("access to Linear", ["github", "linear"])).toBe("linear");
    expect(accessToHeldServer("your GitHub API key", ["github"])).toBe("github");
    expect(accessToHeldServer("the Linear project name", ["linear"])).toBeNull();
    expect(accessToHeldServer("credentials for Jira", ["linear"])).toBeNull();
  });
});

describe("declaring", () => {
  it("sends the context block and the request, with the declare tool only", async () => {
    const a = declared({ deliverables: [{ kind: "show" }] });
    await declareManifest(a, "Sum it up", { surface: "foreground", originPageId: "p1", activeCanvasType: "doc", selection: "", tools: [{ name: "srv__x" }] });
    const r = a.requests[0];
    expect(r.options.tools?.map((t: ToolDecl) => t.name)).toEqual(["declare_manifest"]);
    expect(r.options.maxTokens).toBe(700);
    expect(r.messages[0].content).toContain('ORIGIN PAGE: p1 — "this page" / "here" refers to it (bindable)');
    expect(r.messages[0].content).toContain("CONNECTED SERVICES — the run already holds working tools for these (configured by the user, answering): srv.");
    expect(r.messages[0].content.endsWith('REQUEST:\n"""Sum it up"""')).toBe(true);
  });

  it("lists the attached files the request names first, twelve at most", () => {
    const files = Array.from({ length: 14 }, (_, i) => `f${i}.txt`);
    const p = declarationPrompt("look at f13.txt", { surface: "foreground", attachedFiles: files });
    expect(p).toContain("ATTACHED FILES (12 of 14 shown)");
    expect(p.split("\n").filter((l) => l.startsWith("  • "))[0]).toBe("  • f13.txt");
  });

  it.each([
    ["no call", scriptedAdapter([say("I'd rather not")])],
    ["an error", scriptedAdapter([new Error("boom")])],
    ["an invalid manifest", declared({ deliverables: [{ kind: "write", target: "elsewhere" }] })],
  ])("%s → undeclared", async (_what, a) => {
    const d = await declareManifest(a, "do it", { surface: "foreground" });
    expect(d.manifest).toBeNull();
    expect(d.unresolved).toEqual([]);
  });

  it("gives up after 15 s and proceeds undeclared; the abandoned call's failure goes nowhere", async () => {
    vi.useFakeTimers();
    const never = scriptedAdapter([(_m, o) => new Promise((_, reject) => o.signal?.addEventListener("abort", () => reject(new Error("aborted"))))]);
    const p = declareManifest(never, "do it", { surface: "foreground" });
    await vi.advanceTimersByTimeAsync(DECLARE_TIMEOUT_MS);
    expect((await p).manifest).toBeNull();
  });

  it("drops a memory deliverable the loadout cannot produce and falls back to show", async () => {
    const d = await declareManifest(declared({ deliverables: [{ kind: "memory" }] }), "note my shoe size somewhere", { surface: "foreground" });
    expect(d.manifest).toEqual(show);
  });

  it("declines to ask what the run can fetch or already holds, and returns it", async () => {
    const a = declared({ deliverables: [{ kind: "draft" }], unresolved: ["what's in my inbox", "access to linear", "  "] });
    const d = await declareManifest(a, "draft replies", { surface: "foreground", tools: [...MAIL_TOOLS, { name: "linear__list" }] });
    expect(d.unresolved).toEqual([]);
    expect(d.fetchable).toEqual([{ question: "what's in my inbox", tool: "agent_tools_email_inbox_fetch_both" }]);
  });

  it("a show-only query proceeds despite unresolved scope", async () => {
    const d = await declareManifest(declared({ deliverables: [{ kind: "show" }], unresolved: ["which quarter"] }), "how did we do", { surface: "foreground" });
    expect(d).toMatchObject({ manifest: show, unresolved: [] });
  });

  it("asks for an unbound recipient; the same request inside 30 s runs without the ask but keeps the forbids", async () => {
    let t = 1_000;
    const input = { deliverables: [{ kind: "send", target: "him" }, { kind: "save", forbid: true }], unresolved: ["him"] };
    const ctx = { surface: "foreground" as const, tools: MAIL_TOOLS };
    const first = await declareManifest(declared(input), "email him the summary, don't save it", ctx, { now: () => t });
    expect(first.unresolved).toEqual(["him"]);
    t += 29_999;
    const again = await declareManifest(declared(input), "  email him the summary, don't save it ", ctx, { now: () => t });
    expect(again.unresolved).toEqual([]);
    expect(forbiddenKinds(again.manifest)).toEqual(["save"]);
    t += 40_000;
    expect((await declareManifest(declared(input), "email him the summary, don't save it", ctx, { now: () => t })).unresolved).toEqual(["him"]);
  });

  it("keeps at most five phrases", async () => {
    const d = await declareManifest(
      declared({ deliverables: [{ kind: "send" }], unresolved: ["a", "b", "c", "d", "e", "f"] }),
      "send",
      { surface: "background" },
    );
    expect(d.unresolved).toEqual(["a", "b", "c", "d", "e"]);
  });
});

describe("lanes that declare ahead", () => {
  it("a queued prompt needing a detail is dropped with the reason and the text; else its manifest is bound", async () => {
    const shown: Array<[string, number | undefined]> = [];
    const dropped: string[] = [];
    const bound: Array<RunManifest | null> = [];
    let adapter = declared({ deliverables: [{ kind: "send" }], unresolved: ["the client"] });
    setDeclarationSeams({
      adapter: () => adapter,
      dropQueued: (_id, reason) => void dropped.push(reason),
      bindQueued: (_id, m) => bound.push(m),
      setScheduleManifest: (_id, m) => bound.push(m),
      show: (text, ms) => shown.push([text, ms]),
    });
    await bindQueuedEntry("q1", "Send the client the deck we made on Tuesday afternoon for the quarterly review");
    expect(dropped).toEqual(["ask-rejected"]);
    expect(shown[0][0]).toBe(
      'Need one detail before running: the client — "Send the client the deck we made on Tuesday afternoon for th" was not queued. Submit it again to run anyway.',
    );
    adapter = declared({ deliverables: [{ kind: "show" }] });
    await bindQueuedEntry("q2", "hello");
    expect(bound).toEqual([show]);

    adapter = declared({ deliverables: [{ kind: "send" }], unresolved: ["the team"] });
    await rebindScheduleManifest("ag1", "Mail the team every Monday");
    expect(bound.at(-1)).toBeNull();
    expect(shown.at(-1)).toEqual(["This agent's schedule needs: the team — edit the instructions to pin it down.", 6000]);
    setDeclarationSeams({ adapter: () => null });
  });

  it("a standing agent declares its instructions and the prompt, in the background, with its granted tools", async () => {
    const a = declared({ deliverables: [{ kind: "show" }] });
    const lanes: Array<[string, readonly string[] | undefined]> = [];
    setDeclarationSeams({ adapter: () => a, tools: (lane, grants) => (lanes.push([lane, grants]), [{ name: "linear__list" }]) });
    await declareStanding({ id: "ag", instructions: "Watch the tracker.", grants: ["linear__list"] }, "Anything new?");
    expect(lanes).toEqual([["background", ["linear__list"]]]);
    const sent = a.requests[0].messages[0].content;
    expect(sent.startsWith("SURFACE: background\n")).toBe(true);
    expect(sent).toContain("CONNECTED SERVICES — the run already holds working tools for these (configured by the user, answering): linear.");
    expect(sent.endsWith('REQUEST:\n"""Watch the tracker.\n\nAnything new?"""')).toBe(true);
    setDeclarationSeams({ adapter: () => null });
  });
});
