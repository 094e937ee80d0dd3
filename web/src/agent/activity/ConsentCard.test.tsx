import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatchTool } from "../tools/dispatch";
import { registerToolTable, resetToolRegistry } from "../tools/registry";
import { registerStagedDelete } from "../tools/staged";
import { ActivityCenter } from "./ActivityCenter";
import { useAgentActivityCenter } from "./store";
import { resetActivityCenter } from "./store.test-support";
import "./index";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const DEL = "agent_tools_mutate_delete_document_both";
const ran: Record<string, unknown>[] = [];
let pages: Record<string, string>;
let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  ran.length = 0;
  pages = { p1: "Budget", p2: "Plans" };
  resetToolRegistry();
  resetActivityCenter();
  registerToolTable("doc", () => [
    {
      def: { name: DEL, description: "Deletes a page. Destructive.", inputSchema: { type: "object", properties: { doc_id: { type: "string" } }, required: ["doc_id"] } },
      dispatch: async (input) => {
        ran.push(input);
        delete pages[String(input.doc_id)];
        return `Deleted ${String(input.doc_id)}.`;
      },
    },
  ]);
  registerStagedDelete(DEL, {
    site: "page",
    refOf: (i) => `"${String(i.doc_id)}"`,
    resolve: async (i) => (pages[String(i.doc_id)] ? { site: "page", target: { id: i.doc_id }, preImage: pages[String(i.doc_id)]!, summary: `the page “${pages[String(i.doc_id)]}”` } : null),
    recheck: async (s, i) => (pages[String(s.target.id)] === s.preImage ? { input: { ...i, doc_id: s.target.id } } : { changed: "the page changed" }),
  });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<ActivityCenter />));
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const q = <T extends Element>(sel: string) => host.querySelector<T>(sel);
const button = (label: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === label)!;
const click = async (label: string) => {
  await act(async () => {
    button(label).click();
  });
};
const cardShown = () => vi.waitFor(() => expect(q(".consent-card")).not.toBe(null));

/** Starts a call inside act, letting it reach the card. */
async function start(input: Record<string, unknown>, runtime: Parameters<typeof dispatchTool>[3] = {}) {
  let p!: ReturnType<typeof dispatchTool>;
  await act(async () => {
    p = dispatchTool(DEL, input, "interactive", { runId: "r", ...runtime });
    await vi.waitFor(() => expect(useAgentActivityCenter.getState().pending).not.toBe(null));
  });
  return { result: p };
}

async function type(el: HTMLInputElement | HTMLTextAreaElement, text: string) {
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value")!.set!;
    setter.call(el, text);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const field = (name: string) => q<HTMLInputElement>(`.consent-form [name="${name}"]`)!;

describe("the consent card", () => {
  it("shows the aimed target and the arguments, and runs them when approved", async () => {
    const { result } = await start({ doc_id: "p1" });
    await cardShown();
    expect(q(".consent-head")!.textContent).toContain("Approval needed");
    expect(q(".consent-description")!.textContent).toBe("Deletes the page “Budget”. Deletes a page. Destructive.");
    expect(JSON.parse(q(".consent-args")!.textContent!)).toEqual({ doc_id: "p1" });
    await click("Approve ↵");
    expect(await result).toBe("Deleted p1.");
    expect(ran).toEqual([{ doc_id: "p1" }]);
    expect(q(".consent-card")).toBe(null);
  });

  it("re-aims an edit and shows it for approval before running it", async () => {
    const { result } = await start({ doc_id: "p1" });
    await cardShown();
    expect(q(".consent-keys")!.textContent).toBe("↵ approve · esc cancel");
    await click("Edit arguments");
    expect(q(".consent-note")!.textContent).toBe("Editing an argument re-approves against the new value — the run fires exactly what you see here.");
    await type(field("doc_id"), "p2");
    await click("Apply edit");
    expect(q(".consent-description")!.textContent).toBe("Deletes the page “Plans”. Deletes a page. Destructive.");
    expect(ran).toEqual([]);
    await click("Approve ↵");
    expect(await result).toBe("Deleted p2.");
    expect(ran).toEqual([{ doc_id: "p2" }]);
    expect(pages).toEqual({ p1: "Budget" });
  });

  it("keeps the shown arguments when a field does not read or the edit names nothing it can aim", async () => {
    await start({ doc_id: "p1", extra: [1] });
    await cardShown();
    await click("Edit arguments");
    await type(q<HTMLTextAreaElement>('.consent-form textarea[name="extra"]')!, "[1,");
    await click("Apply edit");
    expect(q(".consent-error")!.textContent).toMatch(/^“extra” is not valid JSON/);
    await type(q<HTMLTextAreaElement>('.consent-form textarea[name="extra"]')!, "[1]");
    await type(field("doc_id"), "p9");
    await click("Apply edit");
    expect(q(".consent-error")!.textContent).toContain('I could not pin down which page "p9" means');
    expect(JSON.parse(q(".consent-args")!.textContent!)).toEqual({ doc_id: "p1", extra: [1] });
    expect(ran).toEqual([]);
  });

  it("answers Cancel as cancelled and records it", async () => {
    const { result } = await start({ doc_id: "p1" });
    await cardShown();
    await click("Cancel");
    expect(await result).toBe("(user cancelled this tool call)");
    expect(ran).toEqual([]);
    expect(useAgentActivityCenter.getState().history[0]).toMatchObject({ toolName: DEL, ok: false });
  });

  it("goes away and changes nothing when the run is stopped while waiting", async () => {
    const stop = new AbortController();
    const { result } = await start({ doc_id: "p1" }, { signal: stop.signal });
    await cardShown();
    await act(async () => stop.abort());
    expect(await result).toBe("(stopped before you answered — nothing was changed)");
    expect(q(".consent-card")).toBe(null);
    expect(ran).toEqual([]);
  });
});

describe("the centre's events", () => {
  it("shows model Markdown with raw HTML as text", async () => {
    const { agentTextDelta } = await import("./store");
    act(() => agentTextDelta("r", 'Hello **there** <img src=x onerror="alert(1)"> [site](https://example.com)'));
    // The renderer loads after start-up: the text shows as Markdown once it has.
    await vi.waitFor(() => expect(q(".agent-md strong")).not.toBe(null), { timeout: 10000 });
    const md = q(".agent-md")!;
    expect(md.querySelector("strong")!.textContent).toBe("there");
    expect(md.querySelector("img")).toBe(null);
    expect(md.querySelector("a")!.getAttribute("href")).toBe("https://example.com");
  });

  it("numbers the loop's rounds from 1; a retry's marker keeps the round's number", async () => {
    const { agentIteration, agentRoundRetry, agentStart } = await import("./store");
    act(() => {
      agentStart("p", null, "r");
      agentIteration("r", 0, 20);
      agentIteration("r", 1, 20);
      agentRoundRetry("r", { index: 1, maxIterations: 20, attempt: 1, reason: "HTTP 429" });
    });
    expect([...host.querySelectorAll(".activity-round")].map((e) => e.textContent)).toEqual(["Round 1/20", "Round 2/20", "Round 2/20 — retry 1: HTTP 429"]);
  });
});
