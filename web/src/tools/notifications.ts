// The agent's tools over the activity centre's notifications: list, print,
// e-mail and copy into the open document. `which` picks them: the newest
// (default), the oldest, all, or a 1-based index, newest first.

import type { ToolEntry } from "../agent/tools";
import { useAgentActivityCenter, type AgentEvent } from "../agent/activity";

export interface Notification {
  label: string;
  title: string;
  body: string;
}

/** The centre's notifications and layouts, newest first. */
export function notificationsOf(events: readonly AgentEvent[]): Notification[] {
  const out: Notification[] = [];
  for (const e of events) {
    if (e.kind === "agent_tools_output_notify_both") out.push({ label: "agent_tools_output_notify_both", title: e.title, body: e.body || e.preview || "" });
    else if (e.kind === "layout") {
      const p = (e.payload && typeof e.payload === "object" ? e.payload : {}) as { kind?: unknown; title?: unknown; body?: unknown; summary?: unknown };
      const kind = typeof p.kind === "string" ? p.kind : "layout";
      const title = typeof p.title === "string" ? p.title : `Chart (${kind})`;
      const body = typeof p.body === "string" ? p.body : typeof p.summary === "string" ? p.summary : "";
      out.push({ label: `chart:${kind}`, title, body });
    }
  }
  return out.reverse();
}

export const EMPTY_CENTRE = "(no notifications to act on — the activity center is empty)";

/** The notifications `which` names, or the refusal. */
export function pickNotifications(list: readonly Notification[], which: unknown): Notification[] | string {
  if (!list.length) return EMPTY_CENTRE;
  const w = typeof which === "number" ? String(which) : typeof which === "string" ? which.trim().toLowerCase() : "";
  if (w === "" || w === "first" || w === "newest") return [list[0]!];
  if (w === "last" || w === "oldest") return [list[list.length - 1]!];
  if (w === "all") return [...list];
  if (/^\d+$/.test(w)) {
    const n = Number(w);
    if (n >= 1 && n <= list.length) return [list[n - 1]!];
    return `(no notification at index ${n}; only ${list.length} available)`;
  }
  return `(no notification at index ${w}; only ${list.length} available)`;
}

/** Each notification as a Markdown section, separated by rules. */
export const asSections = (list: readonly Notification[]) => list.map((n) => `## ${n.title}\n\n${n.body}`).join("\n\n---\n\n");

/** The printable page, built with DOM calls and text only: nothing in a notification can become markup. */
export function printableHtml(list: readonly Notification[], doc: Document = document): string {
  const page = doc.implementation.createHTMLDocument("");
  page.title = "Halm — Notifications";
  const h1 = page.createElement("h1");
  h1.textContent = "Halm — Notifications";
  page.body.append(h1);
  list.forEach((n, i) => {
    if (i > 0) page.body.append(page.createElement("hr"));
    const article = page.createElement("article");
    const h2 = page.createElement("h2");
    h2.textContent = n.title;
    const body = page.createElement("pre");
    body.style.whiteSpace = "pre-wrap";
    body.style.fontFamily = "inherit";
    body.textContent = n.body;
    article.append(h2, body);
    page.body.append(article);
  });
  return `<!doctype html>${page.documentElement.outerHTML}`;
}

export const PRINT_FRAME_MS = 10_000;

export interface NotificationHost {
  /** Records the print for the current page's trail. */
  recordPrint(count: number): void;
  toast(text: string): void;
  /** Opens the compose overlay. */
  compose(fields: { to: string; subject: string; body: string }): void;
  /** The active page's canvas type and id. */
  activePage(): { type: string; id: string } | null;
  /** Appends Markdown to the end of a document page; answers the refusal, or null. */
  appendToDoc(pageId: string, markdown: string): Promise<string | null>;
}

/** Prints in a hidden frame that may show the print dialog but never runs script. */
export function printNotifications(list: readonly Notification[], host: NotificationHost): void {
  const frame = document.createElement("iframe");
  frame.setAttribute("sandbox", "allow-same-origin allow-modals");
  frame.setAttribute("aria-hidden", "true");
  frame.style.cssText = "position:fixed;width:0;height:0;border:0;left:-9999px";
  frame.addEventListener("load", () => frame.contentWindow?.print(), { once: true });
  frame.srcdoc = printableHtml(list);
  document.body.append(frame);
  setTimeout(() => frame.remove(), PRINT_FRAME_MS);
  host.recordPrint(list.length);
}

const current = () => notificationsOf(useAgentActivityCenter.getState().agentEvents);
const WHICH = { type: "string", description: '"first"/"newest" (default), "last"/"oldest", "all", or a 1-based index.' };
const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");

export function notificationToolTable(host: NotificationHost): ToolEntry[] {
  return [
    {
      def: { name: "agent_tools_notification_list_notifications_both", description: "Lists the notifications in the activity center, newest first.", inputSchema: { type: "object", properties: {} } },
      dispatch: () => {
        const list = current();
        if (!list.length) return "(no notifications)";
        return list.map((n, i) => `${i + 1}. [${n.label}] ${n.title} — ${n.body.slice(0, 80)}${n.body.length > 80 ? "…" : ""}`).join("\n");
      },
    },
    {
      def: { name: "agent_tools_notification_print_notification_headed", description: "Prints notifications of the activity center.", inputSchema: { type: "object", properties: { which: WHICH } } },
      dispatch: (i) => {
        const picked = pickNotifications(current(), i.which);
        if (typeof picked === "string") return picked;
        printNotifications(picked, host);
        host.toast(`Printing ${picked.length} notification(s)…`);
        return `Printing ${picked.length} notification(s)…`;
      },
    },
    {
      def: {
        name: "agent_tools_notification_email_notification_headed",
        description: "Opens an e-mail draft holding notifications; the user sends it.",
        inputSchema: { type: "object", properties: { which: WHICH, to: { type: "string" }, subject: { type: "string" } } },
      },
      dispatch: (i) => {
        const picked = pickNotifications(current(), i.which);
        if (typeof picked === "string") return picked;
        const subject = str(i.subject) || (picked.length === 1 ? picked[0]!.title : `${picked.length} notifications from Halm`);
        host.compose({ to: str(i.to), subject, body: asSections(picked) });
        return `Opened an e-mail draft "${subject}" with ${picked.length} notification(s). User must click Send.`;
      },
    },
    {
      def: {
        name: "agent_tools_notification_copy_notification_to_doc_headed",
        description: "Appends notifications to the end of the open document.",
        inputSchema: { type: "object", properties: { which: WHICH } },
      },
      dispatch: async (i) => {
        const name = "agent_tools_notification_copy_notification_to_doc_headed";
        const page = host.activePage();
        if (!page || page.type !== "doc") return `(${name}: active canvas is "${page?.type ?? "none"}", not "doc"; switch to a doc first)`;
        const picked = pickNotifications(current(), i.which);
        if (typeof picked === "string") return picked;
        const refused = await host.appendToDoc(page.id, asSections(picked));
        return refused ?? `Copied ${picked.length} notification(s) to the end of the document.`;
      },
    },
  ];
}
