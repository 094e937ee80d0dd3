// Carrying the page on screen into another kind, its title going with it.

import { acted, type Outcome } from "../core/actionBus";
import { toast } from "../core/toast";
import type { ActionSpec } from "../router";
import { callHost } from "./hostBridge";
import type { PackType } from "./packText";
import { WRITE, done, frameOrNull, notWired } from "./appShared";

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

export const conversions: ActionSpec[] = [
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
