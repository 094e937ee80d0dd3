// Questions handed to the agent, and the browser's /goto and /find, which
// hand a target to the browser canvas in the same way.

import { acted, tell, type Outcome } from "../core/actionBus";
import { toast } from "../core/toast";
import type { ActionSpec } from "../router";
import { callHost } from "./hostBridge";
import { READ, arg, done, notWired, str, type BrowserNavigate } from "./appShared";

// ---- questions handed to the agent

const QUESTION_WORD = /^(?:what|who|whom|whose|which|when|where|why|how|is|are|was|were|am|can|could|do|does|did|should|would|will|shall|may|might|has|have|had)\b/i;
const ABOUT_THIS =
  /^(?:describe|summari[sz]e|explain)\s+(?:this|the)\s+(?:data|sheet|table|page|doc|document|deck|slides?|note|chart)(?:\s+in\s+(?:\d+|one|two|three|four|five|six|seven|eight|nine|ten|a few)\s+(?:sentences?|lines?|words?|paragraphs?|bullets?))?[.!?]?$/i;

/** "ask <question>" gives the question, a "What " in front when it asks nothing; the describe forms are the question as said. */
function questionOf(args: Record<string, unknown>): string {
  const raw = str(args.question ?? args.text).trim();
  if (raw === "" || ABOUT_THIS.test(raw)) return raw;
  const q = raw.replace(/^ask\s+/i, "").trim();
  return q === "" || QUESTION_WORD.test(q) ? q : `What ${q}`;
}

export const questions: ActionSpec[] = [
  {
    id: "intent.ask",
    surface: "*",
    label: "Ask about this",
    description: "Hands a question about the page, sheet, deck or chart on screen to the agent.",
    examples: ["describe this sheet", "summarise this page in three sentences", "ask what the total is"],
    flow: "out",
    effects: READ,
    patterns: [
      { pattern: ABOUT_THIS, extract: (m) => ({ question: m[0]!.trim() }) },
      { pattern: /^ask\s+(.+)$/i, extract: arg("question") },
    ],
    inputSchema: { properties: { question: { type: "string", description: "The question." } } },
    handler: (args) => {
      const q = questionOf(args);
      if (q === "") {
        toast("Usage: /ask <question>", 3000);
        return tell("Usage: /ask <question>");
      }
      return done(callHost("submitAgent", q)) ? acted("handed the question to the agent") : notWired("Asking the agent");
    },
  },
];

/** The browser canvas's own navigation, when one is mounted; else the browser canvas is opened. */
function browserNavigate(target: string, how: "goto" | "find"): Outcome {
  const nav = (globalThis as { __halmBrowserNavigate?: BrowserNavigate }).__halmBrowserNavigate;
  if (typeof nav === "function" && nav(target, how)) return acted(how === "goto" ? `went to ${target}` : `found ${target}`);
  const r = callHost("switchToCanvas", "browser");
  return r === false ? notWired("The browser") : acted("switched to the browser");
}

// Reached only from the prompt bar's /goto and /find, so they carry no patterns.
questions.push(
  {
    id: "intent.goto",
    surface: "*",
    label: "Go to a tab",
    description: "Goes to a browser tab or address by name.",
    examples: ["/goto example.org", "/goto news tab", "/goto the docs tab"],
    flow: "in",
    effects: READ,
    inputSchema: { properties: { target: { type: "string", description: "A tab's name or an address." } } },
    handler: (args) => {
      const target = str(args.target ?? args.text);
      if (!target) return tell("Usage: /goto <tab or address>");
      return browserNavigate(target, "goto");
    },
  },
  {
    id: "intent.find",
    surface: "*",
    label: "Find a tab",
    description: "Finds the browser tab whose title or address matches.",
    examples: ["/find invoices", "/find docs tab", "/find the pricing page"],
    flow: "in",
    effects: READ,
    inputSchema: { properties: { query: { type: "string", description: "Words of the tab's title or address." } } },
    handler: (args) => {
      const query = str(args.query ?? args.text);
      if (!query) return tell("Usage: /find <tab>");
      return browserNavigate(query, "find");
    },
  },
);
