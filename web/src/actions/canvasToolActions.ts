// What is done on the canvas on screen rather than to the workspace: images,
// selections, the activity tray, notices and the caches. The canvas answers
// through the events it listens on, so none of this knows one canvas from another.

import { acted, ask, dispatchDomAction, tell, type Outcome } from "../core/actionBus";
import { toast, useNotifyPrefs } from "../core/toast";
import { rebuildAllCaches } from "../core/storage/caches";
import type { ActionSpec } from "../router";
import { showChoices } from "./choice";
import { callHost, type RunInfo } from "./hostBridge";
import { unquote } from "./packText";
import { READ, arg, done, notWired, plural, str } from "./appShared";

// ---- tools, selections, activity, notices and caches on the canvas

/** Hands an id to the open canvas through the event it listens on; nobody listening gives the message. */
function surfaceOp(event: string, detail: Record<string, unknown>, noneOpen: string): Outcome {
  const out = dispatchDomAction(event, detail, { broadcast: true });
  return out.kind === "unhandled" ? tell(noneOpen) : (out as Outcome);
}

/** "just now", "<m>m ago", "<h>h ago". */
export function ageText(ms: number): string {
  const m = Math.floor(ms / 60000);
  if (m < 1) return "just now";
  if (m < 60) return `${m}m ago`;
  return `${Math.floor(m / 60)}h ago`;
}

const STRUCTURAL = /^(?:all|everything|(?:the\s+)?(?:(?:first|second|third|last|next|previous|this|current)\s+)?(?:paragraph|sentence|line|page|word)s?)$/i;

export const canvasTools: ActionSpec[] = [
  {
    id: "app.generate_image",
    surface: ["doc", "slides"],
    label: "Generate an image",
    description: "Generates a picture of a subject with the image model and puts it into the page or slide.",
    examples: ["generate an image of a lighthouse at dusk", "draw a picture of a red fox", "generate an image"],
    flow: "in",
    effects: [{ kind: "write", scope: "network", reversibility: "undo_within_s" }],
    patterns: [{ pattern: /^(?:generate|create|make|draw|insert)\s+(?:an?\s+)?(?:ai\s+)?(?:image|picture|illustration)(?:\s+of\s+(.+?))?[.!]?$/i, extract: arg("subject") }],
    inputSchema: { properties: { subject: { type: "string", description: "What the picture shows." } } },
    handler: (args) => {
      const subject = str(args.subject);
      const r = callHost("activateTool", subject ? `insert-ai-image:${subject}` : "insert-ai-image");
      if (r === false) return notWired("Generating images");
      return acted(subject ? `generating an image of ${subject}` : "opened the image dialog — no subject parsed from the prompt");
    },
  },
  {
    id: "app.select_range",
    surface: "sheet",
    label: "Select cells",
    description: "Selects a range of cells, or every cell, on the sheet on screen.",
    examples: ["select A1:C10", "select all", "select B2"],
    flow: "in",
    effects: READ,
    patterns: [{ pattern: /^select\s+(?:the\s+)?(?:range\s+|cells?\s+)?(all|everything|[a-z]{1,3}\d+(?::[a-z]{1,3}\d+)?)[.!]?$/i, extract: arg("range") }],
    inputSchema: { properties: { range: { type: "string", description: "A range such as A1:C10, or all." } }, required: ["range"] },
    handler: (args) => {
      const range = str(args.range);
      if (!range) return ask("Which cells? e.g. “select A1:C10”.");
      const all = /^(?:all|everything)$/i.test(range);
      return surfaceOp("halm:sheet-op", all ? { op: "select-all" } : { op: "select-range", range: range.toUpperCase() }, "No sheet is open to select in.");
    },
  },
  {
    id: "app.select_text",
    surface: "doc",
    label: "Select text",
    description: "Selects the first place a word or phrase occurs in the document on screen.",
    examples: ['select "quarterly results"', "select the text budget", "highlight the word summary"],
    flow: "in",
    effects: READ,
    patterns: [
      {
        pattern: /^(?:select|highlight)\s+(?:the\s+)?(?:text|word|phrase|words)\s+(.+)$|^(?:select|highlight)\s+(["“].+["”])$/i,
        extract: (m) => ({ query: unquote((m[1] ?? m[2] ?? "").trim()) }),
      },
    ],
    inputSchema: { properties: { query: { type: "string", description: "The text to select." } }, required: ["query"] },
    handler: (args) => {
      const query = unquote(str(args.query));
      if (!query) return ask("Which text should I select?");
      // Paragraphs, sentences, lines and ordinals are the document's own selections.
      if (STRUCTURAL.test(query)) return tell("Say that to the document — it selects paragraphs, sentences and lines itself.");
      return surfaceOp("halm:doc-op", { op: "select-text", query }, "No document is open to select in.");
    },
  },
  {
    id: "app.show_activity",
    surface: "*",
    label: "Show activity",
    description: "Shows the agent's activity tray and recent runs, or hides it.",
    examples: ["show activity", "what's running", "hide the activity"],
    flow: "out",
    effects: READ,
    patterns: [
      { pattern: /^(?:show|open)(?: me)?(?: the)? (?:activity(?: centre| center| tray)?|recent runs|agent activity)[.!]?$|^what(?:'s| is) running\??$/i, extract: () => ({ open: true }) },
      { pattern: /^(?:hide|close)(?: the)? (?:activity(?: centre| center| tray| view)?|conversation)[.!]?$/i, extract: () => ({ open: false }) },
    ],
    inputSchema: { properties: { open: { type: "boolean", description: "Show (true) or hide (false)." } } },
    handler: (args) => activityAction(args.open !== false, Date.now()),
  },
  {
    id: "app.notifications",
    surface: "*",
    label: "Mute notifications",
    description: "Silences the window's notices, or lets them show again.",
    examples: ["mute notifications", "allow notifications", "silence notifications"],
    flow: "in",
    effects: [{ kind: "side_effect", reversibility: "free" }],
    patterns: [
      { pattern: /^(?:mute|silence|turn off|disable)(?: all| the)? notifications[.!]?$|^do not disturb$/i, extract: () => ({ muted: true }) },
      { pattern: /^(?:allow|unmute|turn on|enable)(?: the)? notifications[.!]?$|^notifications on$/i, extract: () => ({ muted: false }) },
    ],
    inputSchema: { properties: { muted: { type: "boolean", description: "Silence (true) or allow (false)." } }, required: ["muted"] },
    handler: (args) => {
      const muted = args.muted !== false;
      useNotifyPrefs.setState({ muted });
      // Important, so the notice shows though notices were just silenced.
      toast(muted ? "Notifications silenced — say 'allow notifications' to undo." : "Notifications back on.", 3500, { important: true });
      return acted(muted ? "notifications muted" : "notifications unmuted");
    },
  },
  {
    id: "app.rebuild_caches",
    surface: "*",
    label: "Rebuild caches",
    description: "Rebuilds every derived cache the page keeps, such as search indexes.",
    examples: ["rebuild caches", "rebuild all caches", "refresh the caches"],
    flow: "in",
    effects: [{ kind: "write", reversibility: "free" }],
    patterns: [/^(?:rebuild|refresh|regenerate)(?: the| all(?: the)?)? caches?[.!]?$/i],
    handler: async () => {
      const names = await rebuildAllCaches();
      return names.length === 0 ? acted("no caches registered") : acted(`rebuilt ${plural(names.length, "cache")}: ${names.join(", ")}`);
    },
  },
];

/** The activity tray shown or hidden; shown with no run in flight, the recent runs as choices. */
function activityAction(open: boolean, now: number): Outcome {
  if (!open) return done(callHost("showActivity", false)) ? acted("closed the activity view") : notWired("The activity view");
  const runs = callHost("recentRuns");
  if (runs === false) return notWired("The activity view");
  const live = runs.find((r) => r.running);
  if (live) {
    callHost("showActivity", true, live.runId);
    return acted("opened the conversation");
  }
  if (runs.length === 0) return tell("All quiet — no recent runs.");
  callHost("showActivity", true);
  showChoices(
    "Recent activity — say a number for details",
    runs.slice(0, 9).map((r: RunInfo) => {
      const age = ageText(now - r.startedAt);
      return {
        label: r.prompt.trim() ? r.prompt.trim().slice(0, 48) : "(empty prompt)",
        hint: `${r.status} · ${age}`,
        run: () => toast(`“${r.prompt.trim().slice(0, 80)}” — ${r.status}, ${age}`, 5000),
      };
    }),
  );
  return acted(`showed ${plural(Math.min(runs.length, 9), "recent run")}`);
}
