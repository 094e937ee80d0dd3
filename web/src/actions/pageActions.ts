// The pages of a workspace: creating, opening, renaming, reordering, deleting,
// moving, duplicating and indexing them. Each asks back when a name could be
// several pages rather than guessing.

import { acted, ask, fail, tell, type Outcome } from "../core/actionBus";
import type { ActionSpec } from "../router";
import { callHost, type PageInfo, type WorkspaceInfo } from "./hostBridge";
import { DEFAULT_TITLES, asksForWriting, literalBody, packTypeOf, renameQuestion, unquote, type PackType } from "./packText";
import { PAGE_CURRENT, resolveRef } from "./targets";
import { DESTRUCTIVE, READ, WRITE, arg, currentPage, done, frameOrNull, notWired, pagesOrNull, resolveWorkspace, str, whichOne, workspaces } from "./appShared";

// ---- pages

function resolvePage(ref: string): { page: PageInfo } | { out: Outcome } {
  const pages = pagesOrNull();
  if (!pages) return { out: notWired("The page list") };
  const r = resolveRef(ref, pages, currentPage(pages), PAGE_CURRENT);
  if (r.kind === "ambiguous") return { out: ask(whichOne(r.candidates)) };
  if (r.kind === "none") return { out: ask(`No pack in this workspace matches “${ref}”.`) };
  return { page: r.item };
}

export const pages: ActionSpec[] = [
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
        // "with the text summarising the meeting" asks for writing: the agent's, not an empty page.
        extract: (m) =>
          m[5] && asksForWriting(m[5].trim())
            ? null
            : { type: m[1], ...(m[2] || m[3] || m[4] ? { title: (m[2] || m[3] || m[4])!.trim() } : {}), ...(m[5] ? { rest: m[5].trim() } : {}) },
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

export const pageMove: ActionSpec = {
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

export const pageExtras: ActionSpec[] = [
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
