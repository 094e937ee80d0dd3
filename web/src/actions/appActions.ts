// The actions of the application as a whole: navigation, outside links, the
// restart, and the pages and workspaces of the user's work. Each answers an
// outcome and reaches the shell only through the host bridge.

import { appRestart } from "../commands/app";
import { acted, ask, dispatchDomAction, fail, tell, type Outcome } from "../core/actionBus";
import { isShell } from "../core/shell";
import { toast, useNotifyPrefs } from "../core/toast";
import { rebuildAllCaches } from "../core/storage/caches";
import { openExternalOrReport, reportLinkNotOpened } from "../connections";
import { CANCEL_PHRASES, listActions, type ActionSpec, type Effect } from "../router";
import { showChoices } from "./choice";
import { callHost, type PageInfo, type RunInfo, type WorkspaceInfo } from "./hostBridge";
import { bindFunction } from "./bind";
import { pluginOfFunction } from "./registry";
import { checkLink, mapsUrl } from "./links";
import { DEFAULT_TITLES, literalBody, packTypeOf, renameQuestion, unquote, type PackType } from "./packText";
import { navigationProvider } from "./navProvider";
import { KEY_NAMES, PAGE_CURRENT, WORKSPACE_CURRENT, collectClickTargets, listCandidates, resolveRef, resolveTargets, type ClickEffects, type ClickTarget } from "./targets";

const READ: Effect[] = [{ kind: "read", reversibility: "free" }];
const WRITE: Effect[] = [{ kind: "write", reversibility: "undo_within_s" }];
const DESTRUCTIVE: Effect[] = [{ kind: "delete", reversibility: "destructive" }];

const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const arg =
  (...names: string[]) =>
  (m: RegExpMatchArray) =>
    Object.fromEntries(names.map((n, i) => [n, m[i + 1]?.trim() ?? ""]).filter(([, v]) => v !== ""));

/** Whether the outcome of a host call says the shell did it. */
const done = (r: unknown) => r !== false;
const notWired = (what: string): Outcome => fail(`${what} is not available here.`);

/** Asked by every action whose question lists what several matches could be. */
const whichOne = (c: Array<{ title: string }>) => `Which one? ${listCandidates(c as never)} — say the number.`;

function frameOrNull() {
  const f = callHost("currentFrame");
  return f === false ? null : f;
}

function currentPage(pages: PageInfo[]): PageInfo | null {
  const f = frameOrNull();
  return (f?.pageId ? pages.find((p) => p.id === f.pageId) : undefined) ?? pages[0] ?? null;
}

function pagesOrNull(): PageInfo[] | null {
  const p = callHost("pages");
  return p === false ? null : p;
}

function workspaces(): { all: WorkspaceInfo[]; current: WorkspaceInfo | null } {
  const all = callHost("workspaces");
  const current = callHost("currentWorkspace");
  return { all: all === false ? [] : all, current: current === false ? null : current };
}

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

function navigationTable(places: readonly string[]): ActionSpec[] {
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
export function whatCanISay(canvas: string, actions: readonly ActionSpec[], dispatch: (prompt: string) => void): Outcome {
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

const inner: ActionSpec[] = [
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


// ---- menus and clicking by name

const asChoices = (targets: ClickTarget[]) => targets.map((t) => ({ label: t.label, ...(t.hint ? { hint: t.hint } : {}), run: () => void t.run() }));

const clickEffects: ClickEffects = {
  showOptions: (title, options) => showChoices(title, asChoices(options)),
  activateTool: (id, opts) => void callHost("activateTool", id, opts),
  prompt: (text) => void dispatchDomAction("halm:run-prompt", { prompt: text }, { broadcast: true }),
  panel: (view) => void dispatchDomAction("halm:leftpanel-view", { view }),
};

/** The click targets of the canvas on screen; null when the shell gives none. */
export function clickTargetsHere(): ClickTarget[] | null {
  const src = callHost("clickSources", frameOrNull()?.canvasType ?? "home");
  return src === false ? null : collectClickTargets(src, clickEffects);
}

const MENU_SECTIONS = ["tools", "ai tools", "agents"] as const;

const menus: ActionSpec[] = [
  {
    id: "app.show_menu",
    surface: "*",
    label: "Show the menu",
    description: "Shows the canvas's tools, AI tools or agents as a numbered list to pick from.",
    examples: ["show the menu", "show tools", "show ai tools"],
    flow: "out",
    effects: READ,
    patterns: [
      { pattern: /^(?:show|open)(?: me)?(?: the)? (?:menu|tools(?: menu)?)[.!]?$/i, extract: () => ({ section: "tools" }) },
      { pattern: /^(?:show|open)(?: me)?(?: the)? ai tools(?: menu)?[.!]?$/i, extract: () => ({ section: "ai tools" }) },
      { pattern: /^(?:show|open)(?: me)?(?: the)? agents? menu[.!]?$|^which agents are here\??$/i, extract: () => ({ section: "agents" }) },
    ],
    inputSchema: { properties: { section: { type: "string", enum: [...MENU_SECTIONS], description: "tools, ai tools or agents." } } },
    handler: (args) => {
      const section = str(args.section).toLowerCase() || "tools";
      const src = callHost("clickSources", frameOrNull()?.canvasType ?? "home");
      if (src === false) return notWired("The menu");
      const targets = collectClickTargets({ ...src, apps: [] }, clickEffects);
      let title: string;
      let items: ClickTarget[];
      if (section === "ai tools") {
        title = "AI Tools";
        items = targets.filter((t) => t.kind === "ai-tool");
      } else if (section === "agents") {
        title = "Agents — say a number or a name";
        items = targets.filter((t) => t.kind === "agent");
      } else {
        title = "Tools";
        // Options are reached through their entry's own overlay.
        items = targets.filter((t) => t.kind === "tool");
      }
      if (items.length === 0) return tell(`There are no ${section} on this canvas.`);
      showChoices(title, asChoices(items));
      return acted("showed the menu");
    },
  },
  {
    id: "app.click",
    surface: "*",
    label: "Click by name",
    description: "Clicks a tool, AI tool, agent, app or panel of the canvas on screen by its name.",
    examples: ["click bold", "press the summarise button", "click calendar"],
    flow: "in",
    effects: WRITE,
    patterns: [
      {
        pattern: /^(?:click|tap|press)(?: on)?(?: the)?\s+(?!(?:the\s+)?(?:arrow\s+)?(?:enter|return|escape|esc|tab|space|delete|backspace|shift|ctrl|control|cmd|command|alt|option|up|down|left|right|home|end|f\d{1,2})(?:\s+(?:key|arrow))?$)(.+?)(?:\s+button)?[.!]?$/i,
        extract: arg("name"),
      },
    ],
    inputSchema: { properties: { name: { type: "string", description: "What to click." } }, required: ["name"] },
    handler: async (args) => {
      const name = unquote(str(args.name));
      const none = tell(`Nothing named “${name}” to click here. Try "show tools" to see what's clickable.`);
      if (!name || KEY_NAMES.test(name)) return none;
      const targets = clickTargetsHere();
      if (!targets) return notWired("Clicking");
      const r = resolveTargets(name, targets);
      if (r.kind === "one") {
        await r.target.run();
        return acted(`clicked ${r.target.label}`);
      }
      if (r.kind === "many") {
        showChoices(`“${name}” matches several — say a number or a name`, asChoices(r.targets));
        return acted("showed the matching choices");
      }
      return none;
    },
  },
];

// ---- the prompt queue

const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? "" : "s"}`;
const cut = (t: string, n: number) => (t.length > n ? `${t.slice(0, n)}…` : t);

const queue: ActionSpec[] = [
  {
    id: "app.cancel_run",
    surface: "*",
    label: "Cancel",
    description: "Clears the queued commands and stops listening to the microphone.",
    examples: ["cancel", "stop", "never mind"],
    flow: "in",
    effects: [{ kind: "side_effect", reversibility: "free" }],
    // The prompt lane's own cancel phrases; a run in flight is cancelled by the lane itself.
    patterns: [CANCEL_PHRASES],
    handler: () => {
      window.dispatchEvent(new CustomEvent("halm:voice-stop"));
      const n = callHost("dropQueuedPrompts");
      if (n === false) return notWired("The prompt queue");
      toast(n > 0 ? "Cleared the queued commands." : "Nothing is running.", 2000);
      return acted(n > 0 ? `cleared ${plural(n, "queued command")}` : "nothing was running");
    },
  },
  {
    id: "app.show_prompt_queue",
    surface: "*",
    label: "Show the queue",
    description: "Says which prompts are waiting to run after the current one.",
    examples: ["what's queued", "show the queue", "what is waiting"],
    flow: "out",
    effects: READ,
    patterns: [/^(?:what(?:'s| is) (?:queued|in the queue|waiting)|show(?: me)? the (?:prompt )?queue|list the queue)[?.!]?$/i],
    handler: () => {
      const q = callHost("queuedPrompts");
      if (q === false) return notWired("The prompt queue");
      if (q.length === 0) return tell("Nothing is queued.");
      return tell(`${plural(q.length, "prompt")} waiting: ${q.map((p, i) => `${i + 1}. “${cut(p, 48)}”`).join(", ")}.`);
    },
  },
  {
    id: "app.clear_prompt_queue",
    surface: "*",
    label: "Clear the queue",
    description: "Drops the prompts waiting in the queue; the one running goes on.",
    examples: ["clear the queue", "drop the queued prompts", "empty the queue"],
    flow: "in",
    effects: [{ kind: "side_effect", reversibility: "free" }],
    patterns: [/^(?:clear|empty|flush)(?: the)?(?: prompt)? queue[.!]?$|^drop(?: the| all)? queued (?:prompts|commands)[.!]?$/i],
    handler: () => {
      const n = callHost("dropQueuedPrompts");
      if (n === false) return notWired("The prompt queue");
      return n > 0 ? acted(`dropped ${plural(n, "queued prompt")}`) : tell("Nothing was queued.");
    },
  },
];

// ---- outside links and the restart

const outside: ActionSpec[] = [
  {
    id: "external.open_url",
    surface: "*",
    label: "Open a link",
    description: "Opens a web address or mail link in the system's browser or mail program.",
    examples: ["open example.org", "open https://example.org/docs", "go to the website example.org"],
    flow: "out",
    effects: [{ kind: "side_effect", reversibility: "free" }],
    patterns: [
      { pattern: /^(?:open|visit|browse to|go to)\s+(?:the )?(?:website |site |link |url )?((?:https?:\/\/|mailto:|tel:|file:)\S+|[a-z0-9-]+(?:\.[a-z0-9-]+)*\.[a-z]{2,}(?::\d+)?(?:\/\S*)?)$/i, extract: arg("url") },
    ],
    inputSchema: { properties: { url: { type: "string", description: "The address." } }, required: ["url"] },
    handler: async (args, ctx) => {
      const v = checkLink(str(args.url));
      if (!v.ok) return fail(reportLinkNotOpened(str(args.url).trim(), v.reason));
      // On the browser canvas a web address opens in that canvas, not in another program.
      const nav = (globalThis as { __halmBrowserNavigate?: BrowserNavigate }).__halmBrowserNavigate;
      if (ctx?.surface === "browser" && /^https?:/i.test(v.url) && typeof nav === "function" && nav(v.url, "goto")) {
        return acted(`Navigated to ${v.url.length > 57 ? `${v.url.slice(0, 57)}…` : v.url}`);
      }
      const ok = await openExternalOrReport(v.url);
      return ok ? acted(`Opened ${v.url}`) : fail(`Could not open ${v.url}`);
    },
  },
  {
    id: "system.restart",
    surface: "*",
    label: "Restart Halm",
    description: "Restarts the whole application, closing and reopening its windows.",
    examples: ["halm restart", "restart halm", "restart the app"],
    flow: "in",
    effects: [{ kind: "side_effect", reversibility: "free" }],
    patterns: [/^(?:halm restart|restart halm|restart the app)[.!]?$/i],
    handler: async () => {
      if (!isShell()) return tell("Restart is desktop-only");
      toast("Restarting Halm…", 3000);
      await appRestart();
      return acted("Restarting Halm…");
    },
  },
];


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

const canvasTools: ActionSpec[] = [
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
export function activityAction(open: boolean, now: number): Outcome {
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

// ---- opening canvases and places

/** A plug-in's function when one is registered under the id, else the canvas opened directly. */
function opener(fnId: string, open: (args: Record<string, unknown>) => Outcome) {
  return (args: Record<string, unknown>, ctx: { prompt?: string }) =>
    pluginOfFunction(fnId) ? bindFunction(fnId)(args, { prompt: ctx.prompt, effects: READ }) : open(args);
}

const toCanvas = (canvas: string, note: string) => () => (done(callHost("switchToCanvas", canvas)) ? acted(note) : notWired(`The ${canvas} canvas`));

/** The settings sections a prompt may name, by the words users say. */
const SETTINGS_SECTIONS: Record<string, string> = {
  integrations: "integrations",
  integration: "integrations",
  connections: "integrations",
  models: "models",
  "ai models": "models",
  accounts: "accounts",
  email: "email",
  mail: "email",
  diagnostics: "diagnostics",
  activity: "activity",
  catalog: "catalog",
  catalogue: "catalog",
  routing: "routing",
  memory: "memory",
  mcp: "mcp",
  about: "about",
  map: "map",
};

const openers: ActionSpec[] = [
  {
    id: "playground.open",
    surface: "*",
    label: "Open the playground",
    description: "Opens the artifact playground canvas.",
    examples: ["open the playground", "open artifacts", "open the sandbox"],
    flow: "in",
    effects: READ,
    patterns: [/^(?:open|go to|show)(?: the| my)? (?:playground|sandbox|artifacts?)(?: canvas)?[.!]?$/i],
    handler: opener("playground.open", toCanvas("playground", "opened the playground")),
  },
  {
    id: "home.open",
    surface: "*",
    label: "Go home",
    description: "Opens the workspace's home page.",
    examples: ["go home", "open the home page", "show the dashboard"],
    flow: "in",
    effects: READ,
    patterns: [/^(?:go home|open the home page|(?:open|show)(?: the)? dashboard)[.!]?$/i],
    handler: opener("home.open", toCanvas("home", "opened home")),
  },
  {
    id: "app.open_settings",
    surface: "*",
    label: "Open settings",
    description: "Opens the settings page, or one of its sections such as integrations, models or memory.",
    examples: ["open integrations", "configure the github integration", "open the memory settings"],
    flow: "in",
    effects: READ,
    patterns: [
      { pattern: /^(?:open|show)(?: the)? (integrations?|connections)[.!]?$/i, extract: arg("section") },
      { pattern: /^configure\s+(?:the\s+)?(?:(.+?)\s+integration|integrations)[.!]?$/i, extract: (m) => ({ section: "integrations", ...(m[1] ? { integration: m[1].trim() } : {}) }) },
      { pattern: /^(?:open|show)(?: the)? (ai models|models|accounts|email|mail|routing|memory|mcp|about|catalogue?) settings[.!]?$/i, extract: arg("section") },
    ],
    inputSchema: {
      properties: {
        section: { type: "string", description: "The section: integrations, models, accounts, email, memory …" },
        integration: { type: "string", description: "A named integration to configure." },
      },
    },
    handler: opener("settings.open", (args) => {
      const section = SETTINGS_SECTIONS[str(args.section).toLowerCase()] ?? null;
      if (!done(callHost("openSettings", section ?? undefined))) return notWired("Settings");
      const integration = str(args.integration);
      if (section === "integrations" && integration && integration.toLowerCase() !== "integrations") return acted(`opened the integrations to configure ${integration}`);
      return acted(section ? `opened settings → ${section}` : "opened settings");
    }),
  },
  {
    id: "sheet.open",
    surface: "*",
    label: "Open the sheet canvas",
    description: "Opens the spreadsheet canvas of this workspace.",
    examples: ["open the spreadsheet app", "open the sheet canvas", "show spreadsheets"],
    flow: "in",
    effects: READ,
    patterns: [/^(?:open|show)(?: the)? (?:spreadsheets?|sheets?)(?: canvas| app)[.!]?$|^show spreadsheets$/i],
    handler: opener("sheet.open", toCanvas("sheet", "opened the sheet canvas")),
  },
  {
    id: "slides.open",
    surface: "*",
    label: "Open the slides canvas",
    description: "Opens the presentation canvas of this workspace.",
    examples: ["open the slides canvas", "open the presentation app", "show presentations"],
    flow: "in",
    effects: READ,
    patterns: [/^(?:open|show)(?: the)? (?:slides|presentations?|decks?)(?: canvas| app)[.!]?$|^show presentations$/i],
    handler: opener("slides.open", toCanvas("slides", "opened the slides canvas")),
  },
  {
    id: "comms.open",
    surface: "*",
    label: "Open mail",
    description: "Opens the mail canvas with the inbox.",
    examples: ["open my inbox", "check my email", "open the mail app"],
    flow: "in",
    effects: READ,
    patterns: [/^(?:open(?: my| the)? inbox|check(?: my)? (?:e-?mail|mail|inbox)|open the (?:mail|email) (?:app|canvas))[.!]?$/i],
    handler: opener("comms.open", toCanvas("email", "opened mail")),
  },
  {
    id: "browser.open",
    surface: "*",
    label: "Open the browser",
    description: "Opens the in-app browser canvas.",
    examples: ["open the web browser", "open a browser tab", "show the browser canvas", "show browser"],
    flow: "in",
    effects: READ,
    patterns: [/^(?:open|show)(?: the| a)? (?:web browser|browser(?: tab| canvas)?|web)[.!]?$/i],
    handler: opener("browser.open", toCanvas("browser", "opened the browser")),
  },
  {
    id: "settingsmap.show",
    surface: "*",
    label: "Settings map",
    description: "Opens the map of every setting and where it lives.",
    examples: ["open the settings map", "show the settings map", "where are the settings"],
    flow: "in",
    effects: READ,
    patterns: [/^(?:open|show)(?: me)?(?: the)? settings map[.!]?$|^where are the settings\??$/i],
    handler: opener("settingsmap.show", () => (done(callHost("openSettings", "map")) ? acted("opened the settings map") : notWired("The settings map"))),
  },
];

// ---- developer pages and maps

/** One-word dashboards a developer asks for by name. */
export const DEV_DASHBOARDS: Record<string, string> = {
  aws: "https://console.aws.amazon.com/",
  gcp: "https://console.cloud.google.com/",
  azure: "https://portal.azure.com/",
  vercel: "https://vercel.com/dashboard",
  netlify: "https://app.netlify.com/",
  cloudflare: "https://dash.cloudflare.com/",
  heroku: "https://dashboard.heroku.com/apps",
  figma: "https://www.figma.com/files/recent",
  sentry: "https://sentry.io/",
};

/** The developer page a reference names: a repository (with a pull request or issue), an issue key or a dashboard. */
export function devUrl(ref: string): string | null {
  const t = ref.trim().replace(/[.!]$/, "");
  const repo = /^([A-Za-z0-9-]+\/[A-Za-z0-9_.-]+)(?:\s+(?:(pr|pull request|pull)|(issue))\s*#?(\d+)|#(\d+))?$/i.exec(t);
  if (repo) {
    const n = repo[4] ?? repo[5];
    if (!n) return `https://github.com/${repo[1]}`;
    return `https://github.com/${repo[1]}/${repo[3] ? "issues" : "pull"}/${n}`;
  }
  if (/^[A-Za-z]{2,10}-\d+$/.test(t)) return `https://linear.app/issue/${t.toUpperCase()}`;
  return DEV_DASHBOARDS[t.toLowerCase()] ?? null;
}

async function openChecked(url: string): Promise<Outcome> {
  const v = checkLink(url);
  if (!v.ok) return fail(reportLinkNotOpened(url, v.reason));
  return (await openExternalOrReport(v.url)) ? acted(`Opened ${v.url}`) : fail(`Could not open ${v.url}`);
}

const devAndMaps: ActionSpec[] = [
  {
    id: "external.open_dev",
    surface: "*",
    label: "Open a developer page",
    description: "Opens a repository, pull request, issue or cloud dashboard in the system's browser.",
    examples: ["open repo torvalds/linux", "open pr 42 of acme/site", "open the aws console"],
    flow: "out",
    effects: [{ kind: "side_effect", scope: "external", reversibility: "free" }],
    patterns: [
      { pattern: /^open\s+(?:the\s+)?(?:repo|repository)\s+([A-Za-z0-9-]+\/[A-Za-z0-9_.-]+(?:\s+(?:pr|pull request|issue)\s*#?\d+|#\d+)?)$/i, extract: arg("ref") },
      { pattern: /^open\s+(pr|pull request|issue)\s*#?(\d+)\s+(?:of|in|on)\s+([A-Za-z0-9-]+\/[A-Za-z0-9_.-]+)$/i, extract: (m) => ({ ref: `${m[3]} ${m[1]} ${m[2]}` }) },
      { pattern: /^open\s+(?:issue\s+)?([A-Za-z]{2,10}-\d+)$/i, extract: arg("ref") },
      { pattern: new RegExp(`^open\\s+(?:the\\s+|my\\s+)?(${Object.keys(DEV_DASHBOARDS).join("|")})(?:\\s+(?:console|dashboard|portal))?$`, "i"), extract: arg("ref") },
    ],
    inputSchema: { properties: { ref: { type: "string", description: "owner/repo (with pr or issue n), an issue key, or a dashboard's name." } }, required: ["ref"] },
    handler: async (args) => {
      const url = devUrl(str(args.ref));
      if (!url) return tell(`I don't know a developer page for “${str(args.ref)}” — name a repository (owner/name), an issue key, or one of: ${Object.keys(DEV_DASHBOARDS).join(", ")}.`);
      return openChecked(url);
    },
  },
  {
    id: "external.maps",
    surface: "*",
    label: "Maps",
    description: "Opens a map of a place, or directions to it, in the system's browser.",
    examples: ["directions to the train station", "show me a map of Lisbon", "show Berlin on the map"],
    flow: "out",
    effects: [{ kind: "side_effect", scope: "external", reversibility: "free" }],
    patterns: [
      { pattern: /^(?:get |give me |show me )?directions to\s+(.+?)[.!?]?$|^how do i get to\s+(.+?)\??$/i, extract: (m) => ({ place: (m[1] ?? m[2])!.trim(), directions: true }) },
      { pattern: /^(?:show(?: me)?|open)\s+(?:a |the )?map of\s+(.+?)[.!]?$|^(?:show|find)\s+(.+?)\s+on the map[.!]?$|^where is\s+(.+?)\s+on the map\??$/i, extract: (m) => ({ place: (m[1] ?? m[2] ?? m[3])!.trim() }) },
    ],
    inputSchema: { properties: { place: { type: "string", description: "The place." }, directions: { type: "boolean", description: "Directions instead of a map." } }, required: ["place"] },
    handler: (args) => {
      const place = str(args.place);
      if (!place) return ask("Which place?");
      return openChecked(mapsUrl(place, args.directions === true));
    },
  },
];

// ---- pages

function resolvePage(ref: string): { page: PageInfo } | { out: Outcome } {
  const pages = pagesOrNull();
  if (!pages) return { out: notWired("The page list") };
  const r = resolveRef(ref, pages, currentPage(pages), PAGE_CURRENT);
  if (r.kind === "ambiguous") return { out: ask(whichOne(r.candidates)) };
  if (r.kind === "none") return { out: ask(`No pack in this workspace matches “${ref}”.`) };
  return { page: r.item };
}

const pages: ActionSpec[] = [
  {
    id: "pack.create",
    surface: "*",
    label: "New page",
    description: "Creates a new document, sheet, slides or email page in this workspace.",
    examples: ["new sheet", "create a doc called Plan", 'new doc with the text "hello"'],
    flow: "in",
    effects: WRITE,
    patterns: [
      {
        pattern: /^(?:create|new|make|add)\s+(?:a\s+|an\s+)?(?:new\s+)?(doc|docs|document|sheet|sheets|spreadsheet|slides?|deck|presentation|emails?|mail)(?:\s+page)?(?:\s+(?:called|named|titled)\s+(?:"([^"]+)"|“([^”]+)”|(.+?)))?(\s+(?:with the text|that says|with\s+["“]).*)?$/i,
        extract: (m) => ({ type: m[1], ...(m[2] || m[3] || m[4] ? { title: (m[2] || m[3] || m[4])!.trim() } : {}), ...(m[5] ? { rest: m[5].trim() } : {}) }),
      },
    ],
    inputSchema: {
      properties: {
        type: { type: "string", description: "doc, sheet, slides or email." },
        title: { type: "string", description: "The page's title." },
        content: { type: "string", description: "A literal body the user spelled out." },
      },
    },
    handler: (args) => createPage(args),
  },
  {
    id: "pack.create_default",
    surface: ["doc", "sheet", "slides", "email"],
    label: "New page like this one",
    description: "Creates a new empty page of the kind on screen (a doc, sheet, slides or email).",
    examples: ["new", "create", "new page"],
    flow: "in",
    effects: WRITE,
    patterns: [/^(?:create|new|make|add)(?:\s+(?:a\s+)?(?:new\s+)?(?:one|page))?[.!]?$/i],
    handler: () => createPage({}),
  },
  {
    id: "pack.reorder",
    surface: ["doc", "sheet", "slides", "email"],
    label: "Move page up or down",
    description: "Moves the page on screen one place up or down in the workspace's order.",
    examples: ["move this page up", "move the page down", "move this doc up one"],
    flow: "in",
    effects: WRITE,
    patterns: [{ pattern: /^move (?:this|the)(?: current)? (?:page|pack|doc|document|sheet|deck) (up|down)(?: one(?: place)?)?[.!]?$/i, extract: arg("direction") }],
    inputSchema: { properties: { direction: { type: "string", enum: ["up", "down"], description: "up or down." } }, required: ["direction"] },
    handler: (args) => {
      const dir = str(args.direction).toLowerCase() === "down" ? "down" : "up";
      const list = pagesOrNull();
      if (!list) return notWired("The page list");
      const on = frameOrNull()?.pageId;
      const i = on ? list.findIndex((p) => p.id === on) : -1;
      if (i < 0) return tell("No page of this workspace is on screen.");
      if (dir === "up" && i === 0) return tell("Already at the top.");
      if (dir === "down" && i === list.length - 1) return tell("Already at the bottom.");
      const moved = callHost("reorderPack", list[i]!.id, dir === "up" ? -1 : 1);
      return moved === false ? notWired("Reordering pages") : acted(`moved the pack ${dir}`);
    },
  },
  {
    id: "pack.rename",
    surface: "*",
    label: "Rename page",
    description: "Renames the page on screen to a new title.",
    examples: ["rename this page to Q3 Plan", 'rename this page to "Red"', "call this page Budget"],
    flow: "in",
    effects: WRITE,
    patterns: [
      { pattern: /^(?:rename|retitle)\s+(?:this|the current)\s+(?:page|doc|document|sheet|deck|pack)\s+(?:to|as)\s+(.+)$/i, extract: arg("title") },
      { pattern: /^(?:rename|retitle)\s+(.+?)\s+(?:to|as)\s+(.+)$/i, extract: (m) => ({ from: unquote(m[1]!), title: m[2]!.trim() }) },
      { pattern: /^call\s+this\s+page\s+(.+)$/i, extract: arg("title") },
    ],
    inputSchema: { properties: { title: { type: "string", description: "The new title." }, from: { type: "string", description: "The page's current title." } } },
    handler: (args) => {
      const raw = str(args.title);
      if (raw === "") return ask('What should the page be called? — e.g. "rename this page to Q3 Plan".');
      const list = pagesOrNull();
      if (!list) return notWired("Renaming pages");
      const cur = currentPage(list);
      const from = str(args.from);
      if (from !== "" && !PAGE_CURRENT.test(from) && from.toLowerCase() !== cur?.title.toLowerCase()) {
        return ask(`“${from}” is not the page on screen — open it first, then rename it.`);
      }
      const question = renameQuestion(raw);
      if (question) return ask(question);
      const title = unquote(raw);
      return done(callHost("renamePack", title)) ? acted(`renamed the page to “${title}”`) : notWired("Renaming pages");
    },
  },
  {
    id: "pack.open_picker",
    surface: "*",
    label: "Document list",
    description: "Shows the numbered list of this workspace's pages, to open one by number or name.",
    examples: ["open document", "list documents", "show all my pages"],
    flow: "out",
    effects: READ,
    patterns: [/^(?:open (?:a )?document|(?:list|show)(?: all)?(?: my| the)? (?:documents|docs|pages|packs))$/i],
    handler: () =>
      done(callHost("openMorphview", { tool: "documents.list", uri: "morphserver://documents", render: "table", label: "Documents" }))
        ? acted("opened the document list")
        : notWired("The document list"),
  },
  {
    id: "pack.open",
    surface: "*",
    label: "Open page",
    description: "Opens a page of this workspace by its title or number.",
    examples: ["open the budget page", "open page 2", "open the second one"],
    flow: "in",
    effects: READ,
    patterns: [{ pattern: /^open\s+(?:the\s+)?(?:page|pack)\s+(.+)$/i, extract: arg("ref") }],
    inputSchema: { properties: { ref: { type: "string", description: "A title, number or ordinal." } }, required: ["ref"] },
    handler: (args) => {
      const r = resolvePage(str(args.ref));
      if ("out" in r) return r.out;
      return done(callHost("navigateTo", r.page.id)) ? acted(`opened “${r.page.title}”`) : notWired("Opening pages");
    },
  },
  {
    id: "pack.delete",
    surface: "*",
    label: "Delete page",
    description: "Deletes a page of this workspace, the one on screen unless another is named.",
    examples: ["delete this page", "delete the page Budget", "remove page 3"],
    flow: "in",
    effects: DESTRUCTIVE,
    patterns: [
      { pattern: /^(?:delete|remove)\s+(?:this|the current)\s+(?:page|pack|doc|document)$/i, extract: () => ({}) },
      { pattern: /^(?:delete|remove)\s+(?:the\s+)?(?:page|pack)\s+(.+)$/i, extract: arg("ref") },
    ],
    inputSchema: { properties: { ref: { type: "string", description: "The page to delete; the one on screen when left out." } } },
    resolveTarget: (args) => {
      const r = resolvePage(str(args.ref));
      return "page" in r ? { key: r.page.id, summary: `Delete the page “${r.page.title}”` } : null;
    },
    handler: (args) => {
      // A named page that matches nothing asks; it never falls back to the open page.
      const r = resolvePage(str(args.ref));
      if ("out" in r) return r.out;
      const ok = callHost("deletePack", r.page.id);
      if (ok === true) return acted(`deleted the page “${r.page.title}”`);
      return fail(
        `“${r.page.title}” was not deleted — this page can’t be removed from here (it is the workspace’s home page, or the workspace is read-only).`,
      );
    },
  },
];

/** Titles compared as people say them: case, blanks and a leading "the", "a" or "an" aside. */
const spokenTitle = (t: string) => t.trim().toLowerCase().replace(/\s+/g, " ").replace(/^(?:the|a|an) /, "");

type MoveAim = { page: PageInfo; fromWsId: string; ws: WorkspaceInfo };

/** The page (this workspace first, else by title in any other) and the workspace a move aims at. */
async function resolveMove(args: Record<string, unknown>): Promise<MoveAim | { out: Outcome }> {
  const target = unquote(str(args.target));
  if (!target) return { out: ask("Which workspace should it go to?") };
  const here = workspaces().current;
  let page: PageInfo | null = null;
  let fromWsId = "";
  const packId = str(args.packId);
  const elsewhere = async () => {
    const p = callHost("pagesElsewhere");
    return p === false ? null : await p;
  };
  if (packId && str(args.fromWsId) && str(args.fromWsId) !== here?.id) {
    const hit = (await elsewhere())?.find((p) => p.id === packId && p.wsId === str(args.fromWsId));
    if (hit) [page, fromWsId] = [hit, hit.wsId];
  } else {
    const ref = unquote(str(args.ref || packId));
    const local = pagesOrNull();
    if (!local || !here) return { out: notWired("The page list") };
    const r = resolveRef(ref, local, currentPage(local), PAGE_CURRENT);
    if (r.kind === "ambiguous") return { out: ask(whichOne(r.candidates)) };
    if (r.kind === "one") [page, fromWsId] = [r.item, here.id];
    else {
      const hits = ((await elsewhere()) ?? []).filter((p) => spokenTitle(p.title) === spokenTitle(ref));
      if (hits.length > 1) return { out: ask(whichOne(hits)) };
      if (hits.length === 1) [page, fromWsId] = [hits[0]!, hits[0]!.wsId];
      else return { out: ask(`No pack in this workspace matches “${ref}”.`) };
    }
  }
  if (!page) return { out: ask("Which page should I move?") };
  const w = resolveWorkspace(target);
  if ("out" in w) return w;
  if (w.ws.id === fromWsId) return { out: tell(`“${page.title}” is already in that workspace.`) };
  return { page, fromWsId, ws: w.ws };
}

const MOVE_TO = String.raw`\s+to\s+(?:the\s+)?(?:workspace\s+)?(.+?)(?:\s+workspace)?[.!]?$`;

const pageMove: ActionSpec = {
  id: "pack.move",
  surface: "*",
  label: "Move page to workspace",
  description: "Moves a page with its comments, tags and files to another workspace.",
  examples: ["move this page to the Travel workspace", "move the page Budget to workspace Finance", "move Budget to the Finance workspace"],
  flow: "in",
  effects: DESTRUCTIVE,
  patterns: [
    { pattern: new RegExp(String.raw`^move\s+(?:this|the current)\s+(?:page|pack|doc|document|sheet|deck)` + MOVE_TO, "i"), extract: arg("target") },
    { pattern: new RegExp(String.raw`^move\s+(?:the\s+)?(?:page|pack|doc|document|sheet|deck)\s+(.+?)` + MOVE_TO, "i"), extract: arg("ref", "target") },
    { pattern: new RegExp(String.raw`^move\s+(.+?)\s+to\s+(?:the\s+)?(?:workspace\s+(.+?)|(.+?)\s+workspace)[.!]?$`, "i"), extract: (m) => ({ ref: m[1]!.trim(), target: (m[2] ?? m[3] ?? "").trim() }) },
  ],
  inputSchema: {
    properties: {
      ref: { type: "string", description: "The page; the one on screen when left out." },
      target: { type: "string", description: "The workspace to move it to." },
      packId: { type: "string", description: "The page's id, when known." },
      fromWsId: { type: "string", description: "The workspace holding the page, when it is not the open one." },
    },
    required: ["target"],
  },
  resolveTarget: async (args) => {
    const r = await resolveMove(args);
    if ("out" in r) return null;
    const summary = `Move “${r.page.title}” to the “${r.ws.title}” workspace (with its comments, tags, and files)`;
    return { key: `${r.fromWsId}/${r.page.id}>${r.ws.id}`, summary, question: `${summary}? Say “yes” to confirm.`, options: ["Yes", "Cancel"] };
  },
  refusal: async (args) => {
    const r = await resolveMove(args);
    return "out" in r && r.out.kind === "tell" ? r.out.msg : null;
  },
  handler: async (args) => {
    const r = await resolveMove(args);
    if ("out" in r) return r.out;
    const p = callHost("movePage", r.fromWsId, r.page.id, r.ws.id);
    if (p === false) return notWired("Moving pages between workspaces");
    const out = await p;
    return out.ok ? acted(`moved “${r.page.title}” to “${r.ws.title}”`) : fail(`Couldn’t move it: ${out.reason}.`);
  },
};

const pageExtras: ActionSpec[] = [
  {
    id: "pack.duplicate",
    surface: "*",
    label: "Duplicate page",
    description: "Makes a copy of the page on screen in this workspace.",
    examples: ["duplicate this page", "make a copy of this page", "duplicate the doc"],
    flow: "in",
    effects: WRITE,
    patterns: [/^(?:duplicate|copy|clone)(?: this| the)?(?: current)? (?:page|pack|doc|document|sheet|deck)[.!]?$|^make a copy of (?:this|the) (?:page|doc|document|sheet|deck)[.!]?$/i],
    handler: () => {
      const r = callHost("duplicatePack");
      if (r === false) return notWired("Duplicating pages");
      return r === null ? tell("There is no page on screen to duplicate.") : acted("duplicated the page");
    },
  },
  {
    id: "pack.generate_index",
    surface: "*",
    label: "Generate a book index",
    description: "Has the model write a book index of this workspace's pages and adds it as a new page.",
    examples: ["generate book index", "make an index of this book", "create the index"],
    flow: "in",
    effects: [{ kind: "write", scope: "network", reversibility: "undo_within_s" }],
    patterns: [/^(?:generate|make|create|build)(?: a| the)? (?:book )?index(?: of (?:this|the) book)?[.!]?$/i],
    handler: () => (done(callHost("generateIndex")) ? acted("generated the book index") : notWired("The book index")),
  },
];

export function createPage(args: Record<string, unknown>): Outcome {
  let type: PackType | null = packTypeOf(str(args.type));
  if (!type) {
    const f = frameOrNull();
    type = packTypeOf(f?.canvasType);
  }
  if (!type) {
    return ask(
      "Which kind of page — a doc, a sheet, slides, or an email? There’s no editable page open here for me to copy the type from, so say which: e.g. “new sheet”.",
    );
  }
  const title = str(args.title) || DEFAULT_TITLES[type];
  const content = typeof args.content === "string" ? args.content : literalBody(str(args.rest));
  if (!done(callHost("createPack", title, type, content))) return notWired("Creating pages");
  return acted(
    content
      ? `created a ${type} page “${title}” with the text you gave`
      : `created an empty ${type} page “${title}” — nothing has been written into it yet`,
  );
}

// ---- workspaces

function resolveWorkspace(ref: string): { ws: WorkspaceInfo } | { out: Outcome } {
  const { all, current } = workspaces();
  const r = resolveRef(ref, all, current, WORKSPACE_CURRENT);
  if (r.kind === "ambiguous") return { out: ask(whichOne(r.candidates)) };
  if (r.kind === "none") return { out: ask(`No workspace matches “${ref}”. Say “list workspaces” to see them.`) };
  return { ws: r.item };
}

const ARCHIVE_DAYS = 30;

/** Deleting or archiving the last workspace is refused before the user is asked to confirm it. */
const onlyWorkspace = () => (workspaces().all.length <= 1 ? "That is your only workspace — create another before deleting this one." : null);

const workspaceActions: ActionSpec[] = [
  {
    id: "workspace.new",
    surface: "*",
    label: "New workspace",
    description: "Creates a new workspace, optionally with a title, and opens it.",
    examples: ["new workspace", "create a workspace called Travel", "make a new workspace"],
    flow: "in",
    effects: WRITE,
    patterns: [{ pattern: /^(?:create|new|make|add)\s+(?:a\s+)?(?:new\s+)?workspace(?:\s+(?:called|named|titled)\s+(.+))?$/i, extract: arg("title") }],
    inputSchema: { properties: { title: { type: "string", description: "Its title." } } },
    handler: async (args) => {
      const title = unquote(str(args.title));
      const r = callHost("createWorkspace", title || undefined);
      if (r === false) return notWired("Creating workspaces");
      await r;
      return acted(`created a new workspace${title ? ` “${title}”` : ""}`);
    },
  },
  {
    id: "workspace.open",
    surface: "*",
    label: "Open workspace",
    description: "Opens another workspace by its title or number.",
    examples: ["open workspace Travel", "switch to the second workspace", "open the travel workspace"],
    flow: "in",
    effects: READ,
    patterns: [
      { pattern: /^(?:open|switch to)\s+(?:the\s+)?workspace\s+(.+)$/i, extract: arg("ref") },
      { pattern: /^(?:open|switch to)\s+(?:the\s+)?(.+?)\s+workspace$/i, extract: arg("ref") },
    ],
    inputSchema: { properties: { ref: { type: "string", description: "Title, number or ordinal." } }, required: ["ref"] },
    handler: async (args) => {
      const r = resolveWorkspace(str(args.ref));
      if ("out" in r) return r.out;
      const p = callHost("openWorkspace", r.ws.id);
      if (p === false) return notWired("Opening workspaces");
      await p;
      return acted(`opened “${r.ws.title}”`);
    },
  },
  {
    id: "workspace.list",
    surface: "*",
    label: "List workspaces",
    description: "Opens the overview of your work, grouped by workspace; the numbered workspace list where it is not available.",
    examples: ["list workspaces", "show my workspaces", "which workspaces do I have"],
    flow: "out",
    effects: READ,
    patterns: [/^(?:(?:list|show)(?: all)?(?: my| the)? workspaces|which workspaces do i have)[?.!]?$/i],
    handler: () => {
      if (done(callHost("switchToCanvas", "atlas"))) return acted("opened the overview of your workspaces");
      return done(callHost("openMorphview", { tool: "workspaces.list", uri: "morphserver://workspaces", render: "table", label: "Workspaces" }))
        ? acted("showed the workspace list")
        : notWired("The workspace list");
    },
  },
  {
    id: "workspace.current",
    surface: "*",
    label: "Current workspace",
    description: "Tells which workspace is open right now.",
    examples: ["which workspace am i in", "what workspace is this", "current workspace"],
    flow: "out",
    effects: READ,
    patterns: [/^(?:which|what) workspace (?:am i in|is this)\??$/i, /^current workspace\??$/i],
    handler: () => {
      const { current } = workspaces();
      return current ? tell(`You’re in the “${current.title}” workspace.`) : notWired("Knowing the workspace");
    },
  },
  {
    id: "workspace.describe_set",
    surface: "*",
    label: "Describe a workspace",
    description: "Saves a short description of a workspace, which lists and agents show beside its title.",
    examples: ["describe workspace Travel as trips and bookings", "set the description of workspace Work to client projects", "describe the workspace Home as family admin"],
    flow: "in",
    effects: WRITE,
    patterns: [
      {
        pattern: /^(?:describe|set the description of)\s+(?:the\s+)?workspace\s+(.+?)\s+(as|to)\s+(.+)$/i,
        extract: (m) => ({ ref: unquote(m[1]!), description: m[3]!.trim(), joint: `${m[1]!.trim()} ${m[2]} ${m[3]!.trim()}` }),
      },
    ],
    inputSchema: {
      properties: { ref: { type: "string", description: "The workspace." }, description: { type: "string", description: "The description." } },
      required: ["ref", "description"],
    },
    handler: (args) => {
      const description = str(args.description).trim();
      if (!description) return ask("What should the description say?");
      // "Trips as planned" may be a workspace's whole title rather than a title and a description.
      const joint = str(args.joint).trim().toLowerCase();
      if (joint && workspaces().all.some((w) => w.title.toLowerCase() === joint)) {
        return ask(`“${str(args.joint).trim()}” is itself a workspace's title — say “describe workspace <name> as <description>” with the name quoted.`);
      }
      const r = resolveWorkspace(str(args.ref));
      if ("out" in r) return r.out;
      return done(callHost("describeWorkspace", r.ws.id, description)) ? acted(`description saved for “${r.ws.title}”`) : notWired("Describing workspaces");
    },
  },
  {
    id: "workspace.rename",
    surface: "*",
    label: "Rename workspace",
    description: "Renames the open workspace to a new title.",
    examples: ["rename this workspace to Travel", "rename the workspace to Home stuff", "call this workspace Work"],
    flow: "in",
    effects: WRITE,
    patterns: [{ pattern: /^(?:rename (?:this|the) workspace (?:to|as)|call this workspace)\s+(.+)$/i, extract: arg("title") }],
    inputSchema: { properties: { title: { type: "string", description: "The new title." } }, required: ["title"] },
    handler: (args) => {
      const title = unquote(str(args.title));
      if (!title) return ask("What should the workspace be called?");
      return done(callHost("renameWorkspace", title)) ? acted(`renamed the workspace to “${title}”`) : notWired("Renaming workspaces");
    },
  },
  {
    id: "workspace.delete",
    surface: "*",
    label: "Delete workspace",
    description: "Deletes a workspace and everything in it, for good.",
    examples: ["delete workspace Travel", "delete this workspace", "remove the old workspace"],
    flow: "in",
    effects: DESTRUCTIVE,
    patterns: [{ pattern: /^(?:delete|remove)\s+(?:the\s+)?workspace\s+(.+)$/i, extract: arg("ref") }, /^(?:delete|remove) this workspace$/i],
    inputSchema: { properties: { ref: { type: "string", description: "Which workspace." } } },
    resolveTarget: (args) => {
      const r = resolveWorkspace(str(args.ref));
      if (!("ws" in r)) return null;
      const summary = `Delete “${r.ws.title}” and everything in it? This can’t be undone.`;
      return { key: r.ws.id, summary, question: `${summary} Say “yes, delete it” to confirm.`, yes: "yes, delete it" };
    },
    refusal: onlyWorkspace,
    handler: async (args) => {
      const only = onlyWorkspace();
      if (only) return tell(only);
      const r = resolveWorkspace(str(args.ref));
      if ("out" in r) return r.out;
      const p = callHost("deleteWorkspace", r.ws.id);
      if (p === false) return notWired("Deleting workspaces");
      return (await p) === false ? fail(`Couldn’t delete “${r.ws.title}”.`) : acted(`deleted “${r.ws.title}”`);
    },
  },
  {
    id: "workspace.duplicate",
    surface: "*",
    label: "Duplicate workspace",
    description: "Makes a full copy of a workspace with all its documents and files.",
    examples: ["duplicate this workspace", "duplicate workspace Travel", "make a copy of the travel workspace"],
    flow: "in",
    effects: WRITE,
    patterns: [
      { pattern: /^(?:duplicate|copy|clone)\s+(?:the\s+)?workspace\s+(.+)$/i, extract: arg("ref") },
      { pattern: /^(?:duplicate|copy|clone|make a copy of)\s+(?:the\s+)?(.+?)\s+workspace$/i, extract: arg("ref") },
    ],
    inputSchema: { properties: { ref: { type: "string", description: "Which workspace (this one when left out)." } } },
    handler: async (args) => {
      const r = resolveWorkspace(str(args.ref) || "this");
      if ("out" in r) return r.out;
      const p = callHost("duplicateWorkspace", r.ws.id);
      if (p === false) return notWired("Duplicating workspaces");
      const out = await p;
      return out.ok ? acted(`created “${out.title}”`) : fail(`Couldn’t duplicate “${r.ws.title}” — ${out.reason}.`);
    },
  },
  {
    id: "workspace.archive",
    surface: "*",
    label: "Archive workspace",
    description: "Moves a workspace to the trash, where it can be restored for thirty days.",
    examples: ["archive workspace Travel", "archive this workspace", "put the old workspace in the trash"],
    flow: "in",
    effects: DESTRUCTIVE,
    patterns: [{ pattern: /^archive\s+(?:the\s+)?workspace\s+(.+)$/i, extract: arg("ref") }, /^archive this workspace$/i],
    inputSchema: { properties: { ref: { type: "string", description: "Which workspace." } } },
    resolveTarget: (args) => {
      const r = resolveWorkspace(str(args.ref));
      if (!("ws" in r)) return null;
      const summary = `Archive “${r.ws.title}”? It moves to the trash and is restorable for ${ARCHIVE_DAYS} days.`;
      return { key: r.ws.id, summary, question: `${summary} Say “yes, archive it” to confirm.`, yes: "yes, archive it" };
    },
    refusal: onlyWorkspace,
    handler: async (args) => {
      const only = onlyWorkspace();
      if (only) return tell(only);
      const r = resolveWorkspace(str(args.ref));
      if ("out" in r) return r.out;
      const p = callHost("archiveWorkspace", r.ws.id);
      if (p === false) return notWired("Archiving workspaces");
      if ((await p) === false) return fail(`Couldn’t archive “${r.ws.title}”.`);
      return acted(`archived “${r.ws.title}” — restorable for ${ARCHIVE_DAYS} days`);
    },
  },
  {
    id: "workspace.restore",
    surface: "*",
    label: "Restore workspace",
    description: "Restores an archived workspace from the trash with its pages.",
    examples: ["restore workspace Travel", "restore the travel workspace", "bring back the archived workspace"],
    flow: "in",
    effects: WRITE,
    patterns: [
      { pattern: /^restore\s+(?:the\s+)?workspace\s+(.+)$/i, extract: arg("ref") },
      { pattern: /^restore\s+(?:the\s+)?(.+?)\s+workspace$/i, extract: arg("ref") },
    ],
    inputSchema: { properties: { ref: { type: "string", description: "Its id or title." } }, required: ["ref"] },
    handler: async (args) => {
      const ref = unquote(str(args.ref));
      const pending = callHost("listArchived");
      if (pending === false) return notWired("Restoring workspaces");
      const list = await pending;
      if (list.length === 0) return fail("The trash is empty — nothing to restore.");
      const low = ref.toLowerCase();
      let hit = list.find((w) => w.id === ref) ?? list.find((w) => w.title.toLowerCase() === low);
      if (!hit) {
        const part = list.filter((w) => w.title.toLowerCase().includes(low));
        if (part.length > 1) return ask(`Several archived workspaces match “${ref}”: ${listCandidates(part)} — say the full name.`);
        hit = part[0];
      }
      if (!hit) return fail(`Nothing in the trash matches “${ref}”. Restorable: ${list.map((w) => w.title).join(", ")}.`);
      const p = callHost("restoreWorkspace", hit.id);
      if ((await p) === false) return fail(`Couldn’t restore “${hit.title}”.`);
      return acted(`restored “${hit.title}”`);
    },
  },
];

// ---- questions handed to the agent

const QUESTION_WORD = /^(?:what|who|whom|whose|which|when|where|why|how|is|are|was|were|am|can|could|do|does|did|should|would|will|shall|may|might|has|have|had)\b/i;
const ABOUT_THIS =
  /^(?:describe|summari[sz]e|explain)\s+(?:this|the)\s+(?:data|sheet|table|page|doc|document|deck|slides?|note|chart)(?:\s+in\s+(?:\d+|one|two|three|four|five|six|seven|eight|nine|ten|a few)\s+(?:sentences?|lines?|words?|paragraphs?|bullets?))?[.!?]?$/i;

/** "ask <question>" gives the question, a "What " in front when it asks nothing; the describe forms are the question as said. */
export function questionOf(args: Record<string, unknown>): string {
  const raw = str(args.question ?? args.text).trim();
  if (raw === "" || ABOUT_THIS.test(raw)) return raw;
  const q = raw.replace(/^ask\s+/i, "").trim();
  return q === "" || QUESTION_WORD.test(q) ? q : `What ${q}`;
}

const questions: ActionSpec[] = [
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
type BrowserNavigate = (target: string, how: "goto" | "find") => boolean;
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

// ---- carrying the page into another kind

function titleOnScreen(): string {
  return frameOrNull()?.title || "Untitled";
}

function createFrom(type: PackType, title: string, notice: string): Outcome {
  const id = callHost("createPack", title, type, null);
  if (id === false) return notWired("Creating pages");
  toast(notice, 4000);
  return acted(`created “${title}”`);
}

const conversions: ActionSpec[] = [
  {
    id: "cross.create_email",
    surface: "*",
    label: "Email this",
    description: "Opens the compose card with the selection, or the page's text, as the body.",
    examples: ["turn this into an email", "make an email from this page", "email this page"],
    flow: "in",
    effects: [{ kind: "side_effect", scope: "email", reversibility: "destructive" }],
    opensReviewSurface: true,
    patterns: [/^(?:turn|convert|make) (?:this|the page|this page) (?:in)?to an? e-?mail[.!]?$|^make an? e-?mail (?:from|of) (?:this|the page|this page)[.!]?$/i],
    handler: (_args, ctx) => {
      const selection = (ctx.selection ?? "").trim();
      const text = callHost("pageText");
      const body = selection || (text === false ? "" : text);
      const title = frameOrNull()?.title ?? "";
      return done(callHost("openComposeOverlay", { subject: title, body })) ? acted("compose opened") : notWired("Composing email");
    },
  },
  {
    id: "cross.create_sheet",
    surface: "*",
    label: "Sheet from this",
    description: "Creates a spreadsheet from the page on screen, for the model to fill with its data.",
    examples: ["turn this into a spreadsheet", "make a sheet from this page", "convert this to a sheet"],
    flow: "in",
    effects: WRITE,
    patterns: [/^(?:turn|convert|make) (?:this|the page|this page) (?:in)?to an? (?:spreadsheet|sheet)[.!]?$|^make an? (?:spreadsheet|sheet) (?:from|of) (?:this|the page|this page)[.!]?$/i],
    handler: () => createFrom("sheet", `Data from ${titleOnScreen()}`, "Created spreadsheet — AI will populate with data"),
  },
  {
    id: "cross.create_slides",
    surface: "*",
    label: "Slides from this",
    description: "Creates a presentation from the page on screen, for the model to write its slides.",
    examples: ["turn this into slides", "make a deck from this page", "convert this to a presentation"],
    flow: "in",
    effects: WRITE,
    patterns: [/^(?:turn|convert|make) (?:this|the page|this page) (?:in)?to (?:slides|an? (?:deck|presentation))[.!]?$|^make (?:slides|an? (?:deck|presentation)) (?:from|of) (?:this|the page|this page)[.!]?$/i],
    handler: () => createFrom("slides", `Slides from ${titleOnScreen()}`, "Created presentation — AI will generate slides"),
  },
];

// ---- the capability catalogue

export const CATALOG_CATEGORIES: Array<[string, string]> = [
  ["canvas", "Canvases"],
  ["overlay", "Overlays"],
  ["viewer", "Viewers"],
  ["action", "Actions"],
  ["mcp", "MCP tools"],
  ["morphview", "MorphViews"],
];

const catalog: ActionSpec[] = CATALOG_CATEGORIES.map(([category, label]) => ({
  id: `catalog.show.${category}`,
  surface: "*",
  label: `Catalog: ${label}`,
  description: `Shows the ${label.toLowerCase()} of the capability catalogue in a table.`,
  examples: [`show catalog ${label.toLowerCase()}`, `list all ${label.toLowerCase()}`, `catalog ${label.toLowerCase()}`],
  flow: "out",
  effects: READ,
  patterns: [new RegExp(`^(?:show|list)(?: the)?(?: catalog(?:ue)?| all)? ${label.toLowerCase().replace(/s$/, "")}s?$`, "i")],
  handler: () => {
    const query = {
      tool: "catalog.list",
      uri: "morphserver://catalog",
      render: "table",
      label: `Catalog · ${label}`,
      toolArgs: { category },
    };
    return done(callHost("openMorphview", query)) ? acted(`showing catalog ${label.toLowerCase()}`) : notWired("The catalogue");
  },
}));

/** Every app-wide action this module owns. */
export function appActionTable(places: readonly string[] = []): ActionSpec[] {
  return [...navigationTable(places), ...inner, ...menus, ...canvasTools, ...queue, ...outside, ...openers, ...devAndMaps, ...pages, ...pageExtras, pageMove, ...workspaceActions, ...questions, ...conversions, ...catalog];
}

/** Registers the table through the given registration (the router's in the app). */
export function registerAppActions(register: (spec: ActionSpec) => unknown, places: readonly string[] = []): void {
  for (const spec of appActionTable(places)) register(spec);
}

