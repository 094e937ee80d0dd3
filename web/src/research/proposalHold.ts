// A proposed outline waiting on the user's reply on the run's card: "Run
// research" (or an affirmation) builds it, a discard phrase drops it, any other
// text revises it. Only the user's reply reaches this; the model's does not.

import type { ReplyHolder, ReplyStep } from "../agent/replyHolds";
import { approveOutline, reviseOutline, type OutlineModel, type Proposal } from "./outline";
import type { DocProject, ResearchServices } from "./project";
import { classifyReply } from "./replies";
import { sectionsInOrder } from "./template";

export const REPLY_OPTIONS = ["Run research", "Discard"];
export const DISCARDED = "Discarded the proposed outline. Nothing was created.";
export const EXPIRED = "The proposed outline expired after 10 minutes without a reply. Nothing was created.";

/** The outline as the card shows it: the name, what it is for, its sections in order. */
export function proposalCard(p: Proposal): string {
  const t = p.template;
  const n = t.sections.length;
  return [
    `Proposed outline: “${t.name}” — ${n} section${n === 1 ? "" : "s"}`,
    ...(t.description ? [t.description] : []),
    "",
    ...sectionsInOrder(t).map((s, i) => `${i + 1}. ${s.title}${s.description ? ` — ${s.description}` : ""}`),
    "",
    "Run research to build it, Discard to drop it, or reply with what to change.",
  ].join("\n");
}

export interface OutlineHoldDeps {
  model: () => OutlineModel | null;
  services: ResearchServices;
  /** The built project is shown to the user. */
  opened: (p: DocProject) => void;
  /** A failed revision keeps the standing outline and says why. */
  notify: (text: string) => void;
}

export function outlineHolder(first: Proposal, d: OutlineHoldDeps): ReplyHolder {
  let p = first;
  const now = () => d.services.now();
  return {
    text: () => proposalCard(p),
    options: () => REPLY_OPTIONS,
    expiresAt: () => p.expiresAt,
    expiredText: EXPIRED,
    async reply(text, o): Promise<ReplyStep> {
      const decision = classifyReply(text);
      if (decision.kind === "discard") return { text: DISCARDED, wait: false };
      if (decision.kind === "revise") {
        try {
          const model = d.model();
          if (!model) throw new Error("No AI model configured (Settings → AI Models)");
          p = await reviseOutline(p, decision.instruction, model, now());
        } catch (e) {
          d.notify(`Could not revise the outline: ${e instanceof Error ? e.message : String(e)}`);
        }
        return { text: proposalCard(p), wait: true, options: REPLY_OPTIONS };
      }
      o.progress(`Approved — building **${p.template.name}**.`);
      o.progress("Validating the outline…");
      try {
        // The project opens as a page first, so the sweep is seen filling it.
        const built = await approveOutline(p, d.services, { now: now(), signal: o.signal, onProgress: o.progress, onCreated: d.opened });
        return { text: built.reply, wait: false };
      } catch (e) {
        return { text: `Could not build the project: ${e instanceof Error ? e.message : String(e)}`, wait: false };
      }
    },
  };
}
