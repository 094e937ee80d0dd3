// Moving about the app: switching canvases by name, back, undo and redo,
// escape, the bug report, where am I and what can I say, and the open canvas's
// inner places. The places come from the shell at registration, so a build's
// rail decides what can be named.

import { acted, ask, dispatchDomAction, tell, type Outcome } from "../core/actionBus";
import { toast } from "../core/toast";
import { listActions, type ActionSpec } from "../router";
import { showChoices } from "./choice";
import { callHost } from "./hostBridge";
import { navigationProvider } from "./navProvider";
import { resolveTargets } from "./targets";
import { READ, WRITE, arg, done, frameOrNull, notWired, str } from "./appShared";
import { testSeams } from "../core/testSeams";

// ---- navigation and the application

/** Places every build can switch to by name, beside the rail's labels and aliases the shell gives. */
const BASE_PLACES = ["log", "notes", "diagnostics", "home", "mail", "calendar", "sheet", "sheets", "slides", "doc", "docs", "settings", "browser", "photos", "files", "agents"];

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

/** The names of places as one alternation, longest first so "emails" is not read as "email". */
const placeAlternation = (names: readonly string[]) =>
  [...new Set(names.map((n) => n.trim().toLowerCase()).filter(Boolean))]
    .sort((a, b) => b.length - a.length)
    .map(escapeRe)
    .join("|");

const BACK_PHRASES: readonly RegExp[] = [/^(?:go |take me |navigate )?back[.!]?$/i, /^back to where i was[.!]?$/i, /^previous page[.!]?$/i];

/** "escape", "exit the app", "done", "get me out of here". */
const ESCAPE_PHRASES: readonly RegExp[] = [
  /^(?:escape|esc|exit|leave|close|done|quit|dismiss)(?: this| the)?(?: (?:canvas|app|view|page|out))?[.!]?$/i,
  /^get me out(?: of here)?[.!]?$/i,
];

/** "report a bug: the sheet froze", "file an issue", "report this", "something's broken". */
const REPORT_BUG_PATTERNS = [
  { pattern: /^report (?:that|this|it)[.!]?$/i, extract: () => ({}) },
  { pattern: /^(?:report|file|log) (?:an? )?(?:bug|problem|issue)(?:\s*[:,–-]\s*|\s+)?(.*?)[.!]?$/i, extract: arg("note") },
  { pattern: /^something(?:'s|’s| is) (?:wrong|broken|off)\b.*$/i, extract: () => ({}) },
];

export function navigationTable(places: readonly string[]): ActionSpec[] {
  return [
  {
    id: "app.switch_canvas",
    surface: "*",
    label: "Switch canvas",
    description: "Switches the window to another canvas, app or place such as mail, calendar or settings.",
    examples: ["go to calendar", "open mail", "switch to sheets", "show the log"],
    flow: "in",
    effects: READ,
    patterns: [
      {
        pattern: new RegExp(`^(?:go\\s*to|goto|switch\\s+to|switch\\s+app|switch|open)\\s+(?:the\\s+|my\\s+)?(${placeAlternation([...BASE_PLACES, ...places])})[.!]?$`, "i"),
        extract: arg("target"),
      },
      // "show (the) browser" is the browser's own opener (browser.open).
      { pattern: /^(?!show\s+(?:the\s+)?browser[.!]?$)(?:show|take me to)\s+(?:the\s+|my\s+)?(log|notes|diagnostics|home|mail|calendar|sheets?|slides|docs?|settings|browser|photos|files|agents)[.!]?$/i, extract: arg("target") },
    ],
    inputSchema: { properties: { target: { type: "string", description: "The canvas or place." } }, required: ["target"] },
    handler: (args, ctx) => {
      const target = str(args.target).toLowerCase();
      if (target === "") return ask("Which canvas? e.g. “go to calendar”.");
      if (target === "log") return ctx.runAction("audit.list", {});
      const r = callHost("switchToCanvas", target);
      return r === false ? notWired("Switching canvases") : (r as Outcome);
    },
  },
  {
    id: "app.nav_back",
    surface: "*",
    label: "Go back",
    description: "Goes back to the previous view in the window's history of places.",
    examples: ["go back", "back", "take me back", "previous page"],
    flow: "in",
    effects: READ,
    patterns: [...BACK_PHRASES],
    handler: () => {
      const r = callHost("navBack");
      return r === false ? notWired("Going back") : (r as Outcome);
    },
  },
  {
    id: "app.undo",
    surface: "*",
    label: "Undo",
    description: "Undoes the last change made on the page on screen.",
    examples: ["undo", "undo that", "undo last", "take that back"],
    flow: "in",
    effects: WRITE,
    patterns: [/^undo(?: that| last| the last change)?[.!]?$/i],
    handler: () => {
      const r = callHost("undo");
      return r === false ? notWired("Undo") : (r as Outcome);
    },
  },
  {
    id: "app.redo",
    surface: "*",
    label: "Redo",
    description: "Redoes the change that was last undone on the page.",
    examples: ["redo", "redo that", "redo last", "redo change"],
    flow: "in",
    effects: WRITE,
    patterns: [/^redo(?: that| last| change| the last change)?[.!]?$/i],
    handler: () => {
      const r = callHost("redo");
      return r === false ? notWired("Redo") : (r as Outcome);
    },
  },
  {
    id: "app.escape",
    surface: "*",
    label: "Escape",
    description: "Closes the topmost open view, like pressing the Escape key.",
    examples: ["escape", "close this", "get me out of here"],
    flow: "in",
    effects: READ,
    patterns: [...ESCAPE_PHRASES],
    handler: () => {
      const r = callHost("escape");
      return r === false ? notWired("Escape") : (r as Outcome);
    },
  },
  {
    id: "app.report_bug",
    surface: "*",
    label: "Report a problem",
    description: "Files a problem report with diagnostics and the note said after it.",
    examples: ["report a bug", "file a bug: the sheet froze", "something is broken"],
    flow: "out",
    effects: READ,
    patterns: REPORT_BUG_PATTERNS,
    handler: async (args) => {
      const r = callHost("reportBug", str(args.note) || undefined);
      if (r === false) return notWired("Reporting a problem");
      const id = await r;
      return id === null || id === undefined ? ({ kind: "noop", reason: "fileBug returned null — the report was not filed", surfaced: true }) : acted(`bug filed (#${id})`);
    },
  },
  {
    id: "app.where_am_i",
    surface: "*",
    label: "Where am I",
    description: "Tells which page and canvas are on screen right now.",
    examples: ["where am i", "what page is this", "which canvas am i on"],
    flow: "out",
    effects: READ,
    patterns: [/^where am i\??$/i, /^what (?:page|canvas) (?:is this|am i on)\??$/i],
    handler: () => {
      const f = frameOrNull();
      if (!f) return notWired("Knowing the current page");
      return tell(`You're on “${f.title || "Untitled"}” (${f.canvasType}).`);
    },
  },
  {
    id: "app.what_can_i_say",
    surface: "*",
    label: "What can I say",
    description: "Shows a numbered list of things to say on the canvas on screen.",
    examples: ["what can i say", "what can i do here", "help me with commands"],
    flow: "out",
    effects: READ,
    patterns: [/^what can i (?:say|do)(?: here)?\??$/i],
    handler: () => {
      const canvas = frameOrNull()?.canvasType ?? "home";
      return whatCanISay(canvas, listActions(), (prompt) => void dispatchDomAction("halm:run-prompt", { prompt }, { broadcast: true }));
    },
  },
  {
    id: "app.list_apps",
    surface: "*",
    label: "List apps",
    description: "Shows the list of apps this window can switch to.",
    examples: ["list apps", "show all apps", "what apps are there"],
    flow: "out",
    effects: READ,
    patterns: [/^(?:list|show)(?: all)? apps[.!]?$/i],
    handler: () => (done(callHost("showAppList")) ? acted("showed the app list") : notWired("The app list")),
  },
  {
    id: "app.open_config",
    surface: "*",
    label: "Open the config editor",
    description: "Opens the editor of the front-end defaults file.",
    examples: ["open config", "edit the config file", "open the config editor"],
    flow: "in",
    effects: READ,
    patterns: [/^(?:open|edit) (?:the )?config(?: file| editor)?[.!]?$/i],
    handler: () => (done(callHost("openConfigEditor")) ? acted("opened the config editor") : notWired("The config editor")),
  },
  {
    id: "app.mic_stop",
    surface: "*",
    label: "Microphone off",
    description: "Stops listening to the microphone and ends the voice session.",
    examples: ["mic off", "stop listening", "turn off the microphone"],
    flow: "in",
    effects: READ,
    patterns: [/^(?:mic off|stop listening|turn off the (?:mic|microphone))[.!]?$/i],
    handler: () => {
      window.dispatchEvent(new CustomEvent("halm:voice-stop"));
      toast("Mic off.", 1800);
      return acted("mic off");
    },
  },
  ];
}

/** "On this <canvas> canvas you can say": the first example of the canvas's own actions, then three of everywhere's. */
function whatCanISay(canvas: string, actions: readonly ActionSpec[], dispatch: (prompt: string) => void): Outcome {
  const own = actions.filter((a) => {
    const s = Array.isArray(a.surface) ? a.surface : [a.surface];
    return !s.includes("*") && s.includes(canvas) && a.examples.length > 0;
  });
  const phrases = [...own.slice(0, 6).map((a) => a.examples[0]!), "go back", "where am i", "open settings"];
  showChoices(
    `On this ${canvas} canvas you can say`,
    phrases.map((p) => ({ label: p, run: () => dispatch(p) })),
  );
  return acted(`showed ${phrases.length} things to say`);
}

// ---- inside the canvas

const NO_INNER = "This canvas has no inner navigation yet.";

export const inner: ActionSpec[] = [
  {
    id: "app.goto_inner",
    surface: "*",
    label: "Go to inside the canvas",
    description: "Goes to a tab, slide, sheet, page or photo of the canvas on screen by number or name.",
    examples: ["go to slide 3", "go to the Budget tab", "go to #2"],
    flow: "in",
    effects: READ,
    patterns: [{ pattern: /^(?:go to|jump to|show)\s+((?:tab|slide|sheet|page|photo|item)\s+\d+|#\s*\d+|the\s+.+?\s+(?:tab|sheet|slide))$/i, extract: arg("target") }],
    inputSchema: { properties: { target: { type: "string", description: "A number or a name." } }, required: ["target"] },
    handler: (args) => {
      const p = navigationProvider();
      if (!p) return tell(NO_INNER);
      const raw = str(args.target);
      const targets = p.targets();
      const num = /^(?:(?:tab|slide|sheet|page|photo|item)\s+|#\s*)?(\d+)$/i.exec(raw);
      if (num) {
        const n = Number(num[1]);
        const t = targets[n - 1];
        if (!t) return tell(`No ${n} here — there are ${targets.length}.`);
        p.goto(t.id);
        return acted(`went to ${t.label}`);
      }
      const name = raw.replace(/^the\s+/i, "").replace(/\s+(?:tab|sheet|slide)$/i, "");
      const r = resolveTargets(name, targets);
      if (r.kind === "one") {
        p.goto(r.target.id);
        return acted(`went to ${r.target.label}`);
      }
      if (r.kind === "many") {
        showChoices(
          `“${name}” matches several — say a number or a name`,
          r.targets.map((t) => ({ label: t.label, hint: t.kind, run: () => void p.goto(t.id) })),
        );
        return acted("showed the matching choices");
      }
      return tell(`Nothing named “${name}” to go to on this canvas.`);
    },
  },
  {
    id: "app.nav_step",
    surface: "*",
    label: "Next or previous",
    description: "Steps to the next or previous slide, tab, sheet or page of the canvas.",
    examples: ["next slide", "previous tab", "next"],
    flow: "in",
    effects: READ,
    patterns: [{ pattern: /^(next|previous|prev)(?:\s+(slide|tab|sheet|page|photo|item))?$/i, extract: (m) => ({ dir: m[1]!.toLowerCase().startsWith("prev") ? "prev" : "next", ...(m[2] ? { unit: m[2].toLowerCase() } : {}) }) }],
    inputSchema: { properties: { dir: { type: "string", enum: ["next", "prev"] }, unit: { type: "string" } }, required: ["dir"] },
    handler: (args) => {
      const p = navigationProvider();
      if (!p) return tell(NO_INNER);
      const dir = str(args.dir) === "prev" ? "prev" : "next";
      const unit = str(args.unit) || undefined;
      const ok = dir === "prev" ? p.prev(unit) : p.next(unit);
      return ok ? acted(`stepped ${dir}`) : tell(`Can't step by ${unit ?? "item"} on this canvas.`);
    },
  },
  {
    id: "app.go_up",
    surface: "*",
    label: "Go up",
    description: "Goes up one level inside the canvas, such as from a photo to its album.",
    examples: ["go up", "up one level", "back up"],
    flow: "in",
    effects: READ,
    patterns: [/^(?:go up|up one level|back up)$/i],
    handler: () => {
      const p = navigationProvider();
      if (!p) return tell(NO_INNER);
      return p.up() ? acted("went up") : tell("Nothing to go up from here.");
    },
  },
];

// What tests call directly; they take it from ./navigationActions.test-support.
declare global {
  interface HalmTestSeams {
    "actions/navigationActions": { whatCanISay: typeof whatCanISay };
  }
}
testSeams("actions/navigationActions", { whatCanISay });
