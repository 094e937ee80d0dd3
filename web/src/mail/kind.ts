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
    const system = EMAIL_AI_SYSTEM;
    switch (toolId) {
      case "summarize-thread":
        return { handled: false, prompt: "Summarise this email thread in 3-5 short bullets. Surface decisions, asks and deadlines.", context: text, system };
      case "extract-actions":
        return { handled: false, prompt: "Extract the action items of this email as a checklist, with owners and dates.", context: text, system };
      case "draft-response":
        return { handled: false, prompt: "Draft a reply to this email.", context: text, system };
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
