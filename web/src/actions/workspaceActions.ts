// Workspaces: creating, opening, listing, renaming, duplicating, archiving,
// restoring and deleting them; the last one is never deleted or archived.

import { acted, ask, fail, tell } from "../core/actionBus";
import type { ActionSpec } from "../router";
import { callHost } from "./hostBridge";
import { unquote } from "./packText";
import { listCandidates } from "./targets";
import { DESTRUCTIVE, READ, WRITE, arg, done, notWired, resolveWorkspace, str, workspaces } from "./appShared";

// ---- workspaces


const ARCHIVE_DAYS = 30;

/** Deleting or archiving the last workspace is refused before the user is asked to confirm it. */
const onlyWorkspace = () => (workspaces().all.length <= 1 ? "That is your only workspace — create another before deleting this one." : null);

export const workspaceActions: ActionSpec[] = [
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
