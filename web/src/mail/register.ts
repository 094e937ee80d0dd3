// Mail's start-up: the compose overlay and its send function, the router
// actions, the inbox query's data server and view, the home cards' source,
// the readiness facts, and the test bridge's hooks.

import type { ComponentType } from "react";
import { registerPlugin, setActiveEmailSource, type FunctionRecord } from "../actions/registry";
import { acted, dispatchDomAction, tell, type Outcome } from "../core/actionBus";
import { registerCustomRenderer, registerDataServer, type MorphQuery } from "../morphview";
import { setEmailFacts, onAccountsChanged } from "../connections";
import { setMailCardsSource } from "../home";
import type { ActionSpec, Effect } from "../router";
import { registerAction } from "../router";
import { registerToolTableLoader } from "../agent/tools";
import { loadTestHooksWith, registerTestHooks } from "../services/testBridge";
import { activeMailAccount, fromAddressOf, hydrateMailAccounts, mailConnectionState, setAccountRemovalHook, useMailAccounts, addMailAccount } from "./accounts";
import { cacheConfig, clearMemoryCache, dropAccount, memoryStats } from "./cache";
import { registerCache } from "../core/storage/caches";
import { compose, COMPOSE_PATTERNS, composePrefill, COMPOSE_PLUGIN, sendEmail, SEND_FUNCTION, setComposeShower, useCompose } from "./compose";
import { ComposeOverlay } from "./Compose";
import { contextSummary } from "./handle";
import { openFolder, requestOpen, setPendingReplyOpener, useInbox, warmMailContacts } from "./inbox";
import { InboxQueryView, setInboxRowOpener } from "./InboxQueryView";
import { inboxPatternOf, inboxQuery, INBOX_PATTERNS, QUERY_STATUS, queryLabel, type InboxArgs } from "./query";
import { reSubject, replyFields } from "./model";

/** What the shell lends mail: overlays and the way to show a canvas. */
export interface MailHost {
  registerOverlay(id: string, title: string, component: ComponentType<{ state: unknown; close: () => void }>): void;
  openOverlay(id: string, state: unknown, key?: string): void;
  openSurface(canvasType: string): void;
  /** The base page's title and text, for a compose pre-filled from it. */
  basePage(): { title: string; text: string };
}

let host: MailHost | null = null;

export const NO_EMAIL_OPEN = "No email is open to act on — open the inbox and try again.";
export const OPEN_INBOX_FIRST = "Open the inbox first, then ask me to open a specific email.";

/** Opens the inbox query view in the morphview overlay. */
export function openInboxView(args: InboxArgs & { limit?: number }, prompt = ""): boolean {
  if (!host) return false;
  const query: MorphQuery & { status?: string } = {
    tool: "inbox.query",
    uri: "morphserver://inbox",
    render: "list",
    customRendererServerId: "inbox",
    prompt,
    label: queryLabel(args),
    toolArgs: { ...args },
    status: QUERY_STATUS,
  };
  host.openOverlay("morphview", { query });
  return true;
}

/** A row's Reply or click: the pending open request, then the mail canvas. */
export function openFromQuery(row: { id: string; folder: string; subject: string; fromAddress: string; unread: boolean; sample?: boolean }, reply: boolean): string {
  if (row.sample || !activeMailAccount()) return "Connect an email account to open this message.";
  requestOpen({
    threadId: row.id,
    folder: row.folder,
    stub: { id: row.id, subject: row.subject, participants: [row.fromAddress], lastDate: "", snippet: "", snippetTruncated: true, unread: row.unread, labels: [], messageCount: 1 },
    ...(reply ? { reply: { to: row.fromAddress, subject: reSubject(row.subject) } } : {}),
  });
  host?.openSurface("email");
  return reply ? "opened a reply" : "opened the message";
}

const READS: Effect[] = [{ kind: "read", scope: "email", reversibility: "free" }];
const SENDS: Effect[] = [{ kind: "side_effect", scope: "email", reversibility: "destructive" }];
const WRITES: Effect[] = [{ kind: "write", scope: "email", reversibility: "undo_within_s" }];

function op(kind: string, detail: Record<string, unknown> = {}): Outcome {
  const out = dispatchDomAction("halm:email-op", { kind, ...detail }, { broadcast: true });
  if (out.kind === "unhandled") return tell(kind === "open" ? OPEN_INBOX_FIRST : NO_EMAIL_OPEN);
  return out as Outcome;
}

function openCompose(args: Record<string, unknown>, prompt: string, selection: string, reply: boolean): Outcome {
  const base = host?.basePage() ?? { title: "", text: "" };
  const { fields, note } = composePrefill(prompt, args, selection, base.text, base.title);
  if (reply) fields.mode = "reply";
  compose(fields, note);
  return acted("compose opened");
}

export function mailActions(): ActionSpec[] {
  const surfaceOp = (id: string, kind: string, label: string, examples: string[], patterns: RegExp[], extra?: (a: Record<string, unknown>) => Record<string, unknown>): ActionSpec => ({
    id,
    surface: "*",
    label,
    description: `${label} on the open email.`,
    examples,
    flow: "out",
    effects: WRITES,
    patterns,
    handler: (args) => op(kind, extra ? extra(args) : {}),
  });
  return [
    {
      id: "email.send",
      surface: "*",
      label: "Send Email",
      description: "Opens the compose card to write and send an email.",
      examples: ["email this to ann@example.com", "send an email to Sam about the budget", "write a message to bob@example.com"],
      flow: "in",
      effects: SENDS,
      opensReviewSurface: true,
      patterns: COMPOSE_PATTERNS.slice(0, 2).map(([re]) => re),
      handler: (args, ctx) => openCompose(args, ctx.prompt ?? "", ctx.selection ?? "", false),
    },
    {
      id: "email.reply",
      surface: "*",
      label: "Reply",
      description: "Opens a reply to the open email.",
      examples: ["reply to this", "reply it", "reply to this email"],
      flow: "in",
      effects: SENDS,
      opensReviewSurface: true,
      patterns: [COMPOSE_PATTERNS[2]![0]],
      handler: (args, ctx) => {
        const s = useInbox.getState();
        const m = s.message;
        if (!m) return openCompose(args, ctx.prompt ?? "", ctx.selection ?? "", true);
        compose({ ...replyFields({ subject: m.subject, participants: [m.from], messageId: m.messageId, text: m.bodyText ?? "", date: m.date, folder: s.folder, uid: m.id }, false), ...args });
        return acted("compose opened");
      },
    },
    surfaceOp("email.open_viewer", "open", "Open email", ["open the email from ann", "open the invoice email", "open the message about the budget"], [/^\s*open\s+(?:the\s+)?(?:e-?mail|message)\s+(?:from|about)\s+(?<ref>.+)$/i], (a) => ({ ref: a.ref })),
    surfaceOp("email.archive", "archive", "Archive", ["archive this email", "archive it", "archive this"], [/^\s*archive\s+(?:this|it|the\s+e-?mail)\s*$/i]),
    surfaceOp("email.delete_message", "delete", "Delete", ["delete this email", "delete this message", "delete the email"], [/^\s*delete\s+(?:this|the)\s+(?:e-?mail|message)\s*$/i]),
    surfaceOp("email.forward", "forward", "Forward", ["forward this to ann@example.com", "forward it to sam@example.com", "forward this"], [/^\s*forward\s+(?:this|it)(?:\s+to\s+(?<to>\S+))?\s*$/i], (a) => (typeof a.to === "string" ? { to: a.to } : {})),
    surfaceOp("email.mark_read", "mark-read", "Mark read", ["mark this as read", "mark it read", "mark this read"], [/^\s*mark\s+(?:this|it)\s+(?:as\s+)?read\s*$/i]),
    surfaceOp("email.mark_unread", "mark-unread", "Mark unread", ["mark this as unread", "mark it unread", "mark this unread"], [/^\s*mark\s+(?:this|it)\s+(?:as\s+)?unread\s*$/i]),
    {
      id: "comms.open",
      surface: "*",
      label: "Open Mail",
      description: "Shows the mail canvas with the inbox.",
      examples: ["open my inbox", "go to mail", "show my mail"],
      flow: "out",
      effects: READS,
      patterns: [/^\s*(?:open|show)\s+(?:my\s+)?(?:inbox|mail)\s*$/i],
      handler: () => {
        host?.openSurface("email");
        return acted("opened the inbox");
      },
    },
    {
      id: "inbox.query",
      surface: "*",
      label: "Search inbox",
      description: "Lists emails (unread, from someone, about something, today or this week) in a view.",
      examples: ["show me unread emails", "emails from ann this week", "emails about the budget", "recent emails"],
      flow: "out",
      effects: READS,
      patterns: INBOX_PATTERNS.map(([, re]) => re),
      handler: (_args, ctx) => {
        const p = inboxPatternOf(ctx.prompt ?? "");
        return openInboxView({ ...(p?.args ?? {}), limit: 25 }, ctx.prompt ?? "") ? acted("opened the inbox view") : tell("No view can be shown here.");
      },
    },
  ];
}

/**
 * The send function. Its audit record never shows the Bcc addresses (hidden
 * from the other recipients, so from the activity log too) nor the
 * attachments' bytes.
 */
export const sendFunction: FunctionRecord = {
  id: SEND_FUNCTION,
  label: "Send Email",
  sideEffects: ["sends_email"],
  secretKeys: ["bcc", "attachments"],
  handler: async (input) => {
    const r = await sendEmail(input);
    if (!r.ok) throw new Error(r.error ?? Object.values(r.errors ?? {}).join("; "));
    return { output: r.output, summary: r.summary };
  },
};

export function registerMail(h: MailHost): void {
  host = h;
  h.registerOverlay(COMPOSE_PLUGIN, "Send Email", ComposeOverlay);
  setComposeShower(() => h.openOverlay(COMPOSE_PLUGIN, {}, "compose"));
  setPendingReplyOpener((r) => compose({ mode: "reply", to: r.to, subject: r.subject, body: "" }));
  setAccountRemovalHook(dropAccount);
  // The compose overlay as a plug-in of the mail app, with its send function.
  registerPlugin({ id: COMPOSE_PLUGIN, label: "Send Email", mode: "overlay", app: "email", functions: [sendFunction] });
  // "Rebuild caches" drops the messages held in memory; they are read again from disk or the server.
  registerCache({
    name: "email",
    cacheVersion: 1,
    rebuild: clearMemoryCache,
    inputFingerprint: () => JSON.stringify({ accounts: useMailAccounts.getState().accounts.map((a) => a.id), config: cacheConfig() }),
  });
  // Every plug-in function is told which mailbox is active.
  setActiveEmailSource(() => {
    const a = activeMailAccount();
    return (a && fromAddressOf(a)) || null;
  });
  registerToolTableLoader("mail", () => import("./tools").then((m) => m.mailToolTable));
  for (const a of mailActions()) registerAction(a);
  registerDataServer({
    id: "inbox",
    label: "Inbox",
    tools: [
      {
        id: "inbox.query",
        description: "Emails of the inbox by sender, topic, unread state and day (read-only).",
        defaultRender: "list",
        run: async (args) => {
          const r = await inboxQuery(args);
          return { rows: r.rows as unknown as Array<Record<string, unknown>>, markdown: [r.summary, r.notice ?? ""].join("\n") };
        },
      },
    ],
  });
  setInboxRowOpener(openFromQuery);
  registerCustomRenderer("inbox", InboxQueryView);
  setEmailFacts(() => ({ loaded: useMailAccounts.getState().hydrated, configured: useMailAccounts.getState().accounts.length > 0 }));
  setMailCardsSource({
    connectionState: () => {
      const s = mailConnectionState();
      return s === "connected" ? "connected" : "none";
    },
    query: async (o) => {
      const r = await inboxQuery({ limit: o.limit, ...(o.unreadOnly ? { unreadOnly: true } : {}) });
      if (r.notice && !r.sample) throw new Error(r.notice);
      return r.rows.map((x) => ({ unread: x.unread, fromName: x.fromName, fromAddress: x.fromAddress, subject: x.subject }));
    },
    openInbox: (o) => void openInboxView({ limit: o.limit, ...(o.unreadOnly ? { unreadOnly: true } : {}) }),
    compose: (selection) => void openCompose({}, "", selection, false),
    subscribe: (l) => {
      const off1 = useMailAccounts.subscribe(l);
      const off2 = onAccountsChanged(() => l());
      return () => {
        off1();
        off2();
      };
    },
  });
  void hydrateMailAccounts().then(() => warmMailContacts());
  useMailAccounts.subscribe(() => void warmMailContacts());
  registerTestHooks({
    mailState: () => {
      const s = useInbox.getState();
      return { folder: s.folder, loading: s.loading, threads: s.threads.length, total: s.total, selectedId: s.selectedId, messageSubject: s.message?.subject ?? null, error: s.error, accounts: useMailAccounts.getState().accounts.map((a) => ({ id: a.id, label: a.label })) };
    },
    mailCompose: () => useCompose.getState().draft,
    mailContext: () => contextSummary(),
    mailMemory: () => memoryStats(),
    mailAddAccount: (input: Parameters<typeof addMailAccount>[0]) => addMailAccount(input, { makeActive: true }),
    mailQuery: (args: Record<string, unknown>) => inboxQuery(args),
    mailOpenFolder: (folder: string) => openFolder(folder),
  });
  // The sanitiser and framing hooks load in test mode only, so the sanitiser stays off the start-up path.
  loadTestHooksWith(() => import("./benchHooks").then((m) => m.registerMailBenchHooks()));
}

