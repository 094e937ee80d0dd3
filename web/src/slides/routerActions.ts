// The deck actions as the intent router takes them: which prompts reach each
// of `SLIDE_ACTIONS` and what they declare. The actions themselves (their
// events, questions and notices) stay in actions.ts.

import type { ActionSpec, Effect, PatternSpec } from "../router";
import { slideActionById } from "./actions";

const READ: Effect[] = [{ kind: "read", scope: "slides:view", reversibility: "free" }];
const EDIT: Effect[] = [{ kind: "write", scope: "slides:deck", reversibility: "undo_within_s" }];
const ORD = "first|second|third|fourth|fifth|sixth|seventh|eighth|ninth|tenth|last|current";
const BLOCKS = "text box|textbox|text|paragraph|image|picture|photo|quote|code|stat|kpi|number|metric|chart|graph|table|bullet list|bullets|list|shape|rectangle|box|circle";
const TARGET = "(?:(?<target>title|heading|subtitle|subheading|text|body)\\s+)?";

interface Route {
  label: string;
  description: string;
  examples: string[];
  patterns: PatternSpec[];
  effects: Effect[];
  flow?: ActionSpec["flow"];
  /** The action asks for what is missing itself. */
  asks?: boolean;
  /** The action's arguments from the match and the prompt, when they are not the named groups alone. */
  args?: (args: Record<string, unknown>, prompt: string) => Record<string, unknown>;
}

const ROUTES: Record<string, Route> = {
  "slides.next": { label: "Next slide", description: "Moves the open deck to its next slide.", examples: ["next slide", "go to the next slide", "next"], patterns: [/^(?:go\s+to\s+(?:the\s+)?)?next(?:\s+slide)?$/i], effects: READ },
  "slides.previous": { label: "Previous slide", description: "Moves the open deck back to its previous slide.", examples: ["previous slide", "go back a slide", "previous"], patterns: [/^(?:(?:go\s+to\s+(?:the\s+)?)?prev(?:ious)?(?:\s+slide)?|go\s+back(?:\s+a\s+slide)?)$/i], effects: READ },
  "slides.first": { label: "First slide", description: "Moves the open deck to its first slide.", examples: ["first slide", "go to the first slide", "back to the start"], patterns: [/^(?:go\s+to\s+)?(?:the\s+)?first\s+slide$/i, /^back\s+to\s+the\s+start$/i], effects: READ },
  "slides.last": { label: "Last slide", description: "Moves the open deck to its last slide.", examples: ["last slide", "go to the last slide", "jump to the end"], patterns: [/^(?:go\s+to\s+)?(?:the\s+)?last\s+slide$/i, /^jump\s+to\s+the\s+end$/i], effects: READ },
  "slides.goto": {
    label: "Go to slide",
    description: "Moves the open deck to the slide with the given number.",
    examples: ["go to slide 5", "jump to slide 3", "show slide 2"],
    patterns: [/^(?:go\s+to|jump\s+to|show|open)\s+slide(?:\s+(?<index>\S+))?$/i],
    effects: READ,
    asks: true,
  },
  "slides.insert_slide": {
    label: "Add slide",
    description: "Adds a slide to the open deck, written by the slides agent about the topic given.",
    examples: ["add a title slide about pricing", "insert a slide about the roadmap", "add a closing slide"],
    patterns: [new RegExp(`^(?:add|insert|create)\\s+(?:a\\s+|an\\s+|another\\s+)?(?:new\\s+)?(?:(?<layout>title|blank|section|intro|closing|summary|agenda)\\s+)?slide(?:\\s+(?:about|on)\\s+(?<topic>.+))?$`, "i")],
    effects: EDIT,
    flow: "in",
  },
  "slides.insert_block": {
    label: "Insert Block",
    description: "Inserts a block such as text, a picture, a chart or a table on the current slide.",
    examples: ["add a text box", "insert a chart", "add a picture"],
    patterns: [new RegExp(`^(?:add|insert)\\s+(?:a\\s+|an\\s+)?(?:new\\s+)?(?<type>${BLOCKS})$`, "i")],
    effects: EDIT,
  },
  "slides.insert_title": {
    label: "Add Title / Subtitle",
    description: "Starts editing the current slide's title or subtitle.",
    examples: ["add a title", "edit the subtitle", "add a subtitle"],
    patterns: [/^(?:add|edit)\s+(?:a\s+|the\s+)?(?<region>title|heading|subtitle|subheading)$/i],
    effects: EDIT,
  },
  "slides.delete_slide": { label: "Delete Slide", description: "Deletes the current slide of the open deck.", examples: ["delete this slide", "remove the slide", "delete the current slide"], patterns: [/^(?:delete|remove)\s+(?:this\s+|the\s+)?(?:current\s+)?slide$/i], effects: EDIT },
  "slides.duplicate_slide": { label: "Duplicate Slide", description: "Duplicates the current slide of the open deck.", examples: ["duplicate this slide", "copy the slide", "duplicate slide"], patterns: [/^(?:duplicate|copy)\s+(?:this\s+|the\s+)?(?:current\s+)?slide$/i], effects: EDIT },
  "slides.format_text_color": {
    label: "Text Colour",
    description: "Sets the text colour of the selected text on the current slide.",
    examples: ["make the text red", "text colour blue", "set the text colour to #ff0000"],
    patterns: [/^(?:make\s+(?:the\s+)?text|(?:set\s+(?:the\s+)?)?text\s+colou?r(?:\s+to)?)\s+(?<value>.+)$/i],
    effects: EDIT,
  },
  "slides.format_background": {
    label: "Slide Background",
    description: "Sets the background colour of the current slide.",
    examples: ["make the background dark blue", "slide background white", "set the background to #111827"],
    patterns: [/^(?:make\s+(?:the\s+)?(?:slide\s+)?background|(?:set\s+(?:the\s+)?)?(?:slide\s+)?background(?:\s+colou?r)?(?:\s+to)?)\s+(?<value>.+)$/i],
    effects: EDIT,
  },
  "slides.format_font_size": {
    label: "Font Size",
    description: "Makes the title or text of the current slide bigger, smaller or a given size.",
    examples: ["make the title bigger", "set the title font size to 40", "make the text smaller"],
    patterns: [
      { pattern: new RegExp(`^make\\s+(?:the\\s+)?${TARGET}(?:text\\s+)?(?<dir>bigger|larger|smaller)$`, "i"), extract: (m) => ({ sizeDelta: /smaller/i.test(m.groups?.dir ?? "") ? "down" : "up" }) },
      new RegExp(`^set\\s+(?:the\\s+)?${TARGET}font\\s+size(?:\\s+to)?(?:\\s+(?<size>\\d+))?$`, "i"),
    ],
    effects: EDIT,
    asks: true,
  },
  "slides.shrink_to_fit": { label: "Shrink to Fit", description: "Shrinks the current slide's text until it fits the slide.", examples: ["shrink to fit", "shrink this slide to fit", "make it fit"], patterns: [/^shrink(?:\s+(?:it|this(?:\s+slide)?|the\s+slide))?\s+to\s+fit$/i, /^make\s+it\s+fit$/i], effects: EDIT },
  "slides.set_heading": {
    label: "Retitle Slide",
    description: "Changes the heading of a slide of the open deck.",
    examples: ["retitle slide 3 to Results", "rename the last slide to Questions", "retitle this slide Summary"],
    patterns: [new RegExp(`^(?:retitle|rename)\\s+(?:the\\s+|this\\s+)?(?:(?<ord>${ORD})\\s+)?slide(?:\\s+(?<num>\\d+))?\\s+(?:to\\s+|as\\s+)?(?<heading>.+)$`, "i")],
    effects: EDIT,
    args: (a) => ({ heading: a.heading, n: a.num ?? a.ord }),
  },
  "slides.present": { label: "Present", description: "Starts presenting the open deck full screen.", examples: ["present", "start the presentation", "present this deck"], patterns: [/^(?:present(?:\s+(?:this|the)\s+deck)?|start\s+(?:the\s+)?presentation)$/i], effects: READ },
  "slides.find": {
    label: "Find in deck",
    description: "Finds the slides of the open deck that hold a text.",
    examples: ["find pricing", "find the word roadmap", "find budget"],
    patterns: [/^find(?:\s+(?<query>.+))?$/i],
    effects: READ,
    flow: "out",
    asks: true,
    args: (a) => ({ query: String(a.query ?? "").trim().replace(/[.!?]+$/, "").replace(/^(["'“‘])(.*)(["'”’])$/s, "$2") }),
  },
  "slides.highlight_semantic": {
    label: "Highlight slides",
    description: "Highlights the slides of the open deck that are about a described topic.",
    examples: ["highlight slides about pricing", "mark the slides on hiring", "highlight slides that mention risks"],
    patterns: [/^(?:highlight|mark)\s+(?:the\s+)?slides?\s+(?:about|on|that|with|regarding|relevant\s+to)(?:\s+(?<about>.+))?$/i],
    effects: READ,
    flow: "out",
    asks: true,
    args: (a, prompt) => ({ instruction: String(a.about ?? "").trim() ? prompt : "" }),
  },
};

export function slideRouterActions(): ActionSpec[] {
  return Object.entries(ROUTES).map(([id, r]) => ({
    id,
    surface: "slides",
    label: r.label,
    description: r.description,
    examples: r.examples,
    flow: r.flow ?? "in",
    effects: r.effects,
    patterns: r.patterns,
    ...(r.asks ? { handlesMissing: true } : {}),
    handler: (args, ctx) => slideActionById(id)!.run(r.args ? r.args(args, String(ctx.prompt ?? "")) : args),
  }));
}
