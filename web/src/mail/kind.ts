// The mail canvas kind: a global page, its content type, the .eml export of
// the open message and the preview of .eml files.

import type { CanvasKind } from "../canvas/registry";
import { EmlPreview } from "./EmlPreview";
import { useInbox } from "./inbox";
import { compose } from "./compose";
import { contextSummary } from "./handle";
import { parseAiCompose } from "./model";

export const EMAIL_AI_SYSTEM =
  "You are looking at the user's email. When asked to write, reply or compose, answer either with a JSON object {\"to\": \"…\", \"subject\": \"…\", \"body\": \"…\"} (preferred for compose and reply) or with a plain body. Be professional but natural, match the tone of the thread, stay concise, include a greeting and a sign-off, and never fabricate facts or commitments.";

/** What the model is told for the canvas tools that do not write mail. */
const TOOL_SYSTEMS = {
  summary:
    "You are summarising the user's email. Answer with short bullet points only: what was decided, what is asked of whom, and every deadline with its date. Quote names, amounts and dates exactly as the email gives them; never add anything the email does not say.",
  actions:
    "You are reading the user's email for action items. Answer with a Markdown checklist, one item per line: the action, who owns it, and its date when the email gives one. If there are none, say so plainly; never invent owners or dates.",
};

/** The open message as an .eml file (headers and the text body). */
export function emlOf(): { text: string; subject: string } | null {
  const m = useInbox.getState().message;
  if (!m) return null;
  const lines = [`From: ${m.from}`, `To: ${m.to.join(", ")}`];
  if (m.cc.length) lines.push(`Cc: ${m.cc.join(", ")}`);
  lines.push(`Subject: ${m.subject}`, `Date: ${m.date}`);
  if (m.messageId) lines.push(`Message-ID: ${m.messageId}`);
  lines.push("MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8", "", m.bodyText ?? "");
  return { text: lines.join("\r\n"), subject: m.subject };
}

export const emailCanvas: CanvasKind = {
  type: "email",
  label: "Email",
  load: () => import("./EmailCanvas"),
  aiSystemPrompt: EMAIL_AI_SYSTEM,
  contentType: "email-state-json",
  defaultExportExt: ".eml",
  createDefaultContent: () => ({ view: "inbox", threads: [], currentThread: null, currentMessage: null, compose: null, searchQuery: "" }),
  exportFormats: [
    {
      id: "eml",
      label: "Email message (.eml)",
      ext: ".eml",
      handler: async (_h, title) => {
        const eml = emlOf();
        if (!eml) throw new Error("Open an email first to do that.");
        return { blob: new Blob([eml.text], { type: "message/rfc822" }), filename: `${(eml.subject || title || "message").replace(/[\\/:*?"<>|\u0000-\u001f]+/g, "_").slice(0, 80)}.eml` };
      },
    },
  ],
  tools: [
    { id: "compose-email", label: "Compose email", group: "Email" },
    { id: "summarize-thread", label: "Summarise thread", group: "Email" },
    { id: "extract-actions", label: "Extract action items", group: "Email" },
    { id: "draft-response", label: "Draft a response", group: "Email" },
  ],
  handleTool: (toolId, handle) => {
    const text = handle.getText().slice(0, 3000);
    switch (toolId) {
      case "summarize-thread":
        return { handled: false, prompt: "Summarise this email thread in 3-5 short bullets. Surface decisions, asks and deadlines.", context: text, system: TOOL_SYSTEMS.summary };
      case "extract-actions":
        return { handled: false, prompt: "Extract the action items of this email as a checklist, with owners and dates.", context: text, system: TOOL_SYSTEMS.actions };
      case "draft-response":
        return { handled: false, prompt: "Draft a reply to this email.", context: text, system: EMAIL_AI_SYSTEM };
      case "compose-email":
        (handle.compose as (f: object) => void)?.({ mode: "new" });
        return { handled: true, prompt: "", context: "" };
      default:
        return { handled: false, prompt: "", context: text };
    }
  },
  // An assistant answer goes into compose: its fields when it names them, else as the body.
  accept: (_handle, answer) => compose(parseAiCompose(answer)),
  manifest: { build: () => contextSummary(), render: (m) => m },
  preview: EmlPreview,
  previewExtensions: [".eml"],
};
