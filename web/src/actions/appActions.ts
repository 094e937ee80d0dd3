// The actions of the application as a whole: navigation, outside links, the
// restart, and the pages and workspaces of the user's work. Each answers an
// outcome and reaches the shell only through the host bridge.

import { appRestart } from "../commands/app";
import { acted, ask, dispatchDomAction, fail, tell, type Outcome } from "../core/actionBus";
import { isShell } from "../core/shell";
import { toast } from "../core/toast";
import { openExternalOrReport, reportLinkNotOpened } from "../connections";
import { CANCEL_PHRASES, listActions, type ActionSpec, type Effect } from "../router";
import { dismissChoices, showChoices } from "./choice";
import { callHost, type PageInfo, type WorkspaceInfo } from "./hostBridge";
import { checkLink } from "./links";
import { DEFAULT_TITLES, literalBody, packTypeOf, renameQuestion, unquote, type PackType } from "./packText";
import { navigationProvider } from "./navProvider";
import { PAGE_CURRENT, WORKSPACE_CURRENT, listCandidates, resolveRef, resolveTargets } from "./targets";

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

const navigation: ActionSpec[] = [
  {
    id: "app.switch_canvas",
    surface: "*",
    label: "Switch canvas",
    description: "Switches the window to another canvas, app or place such as mail, calendar or settings.",
    examples: ["go to calendar", "open mail", "switch to sheets", "show the log"],
    flow: "in",
    effects: READ,
    patterns: [
      { pattern: /^(?:go to|goto|open|switch to|show|take me to)\s+(?:the\s+|my\s+)?(log|notes|diagnostics|home|mail|calendar|sheets?|slides|docs?|settings|browser|photos|files|agents)[.!]?$/i, extract: arg("target") },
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
    examples: ["go back", "back", "take me back"],
    flow: "in",
    effects: READ,
    patterns: [/^(?:go |take me |navigate )?back[.!]?$/i],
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
    examples: ["undo", "undo that", "take that back"],
    flow: "in",
    effects: WRITE,
    patterns: [/^undo(?: that| the last change)?[.!]?$/i],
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
    examples: ["redo", "redo that", "do that again"],
    flow: "in",
    effects: WRITE,
    patterns: [/^redo(?: that)?[.!]?$/i],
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
    examples: ["escape", "close this", "dismiss"],
    flow: "in",
    effects: READ,
    patterns: [/^(?:escape|esc|close this|dismiss)[.!]?$/i],
    handler: () => {
      const r = callHost("escape");
      return r === false ? notWired("Escape") : (r as Outcome);
    },
  },
  {
    id: "app.report_bug",
    surface: "*",
    label: "Report a problem",
    description: "Opens the dialog that files a problem report with diagnostics.",
    examples: ["report a bug", "file a bug", "something is broken"],
    flow: "out",
    effects: READ,
    patterns: [/^(?:report|file) (?:a )?(?:bug|problem)[.!]?$/i],
    handler: () => (done(callHost("reportBug")) ? acted("opened the report dialog") : notWired("Reporting a problem")),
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
    handler: async (args) => {
      const v = checkLink(str(args.url));
      if (!v.ok) return fail(reportLinkNotOpened(str(args.url).trim(), v.reason));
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
      return "ws" in r ? { key: r.ws.id, summary: `Delete “${r.ws.title}” and everything in it? This can’t be undone.` } : null;
    },
    handler: async (args) => {
      if (workspaces().all.length <= 1) return tell("That is your only workspace — create another before deleting this one.");
      const r = resolveWorkspace(str(args.ref));
      if ("out" in r) return r.out;
      const p = callHost("deleteWorkspace", r.ws.id);
      if (p === false) return notWired("Deleting workspaces");
      return (await p) === false ? fail(`Couldn’t delete “${r.ws.title}”.`) : acted(`deleted “${r.ws.title}”`);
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
      return "ws" in r ? { key: r.ws.id, summary: `Archive “${r.ws.title}”? It moves to the trash and is restorable for ${ARCHIVE_DAYS} days.` } : null;
    },
    handler: async (args) => {
      if (workspaces().all.length <= 1) return tell("That is your only workspace — create another before deleting this one.");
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
export function appActionTable(): ActionSpec[] {
  return [...navigation, ...inner, ...queue, ...outside, ...pages, ...workspaceActions, ...questions, ...catalog];
}

/** Registers the table through the given registration (the router's in the app). */
export function registerAppActions(register: (spec: ActionSpec) => unknown): void {
  for (const spec of appActionTable()) register(spec);
}

export { dismissChoices };
