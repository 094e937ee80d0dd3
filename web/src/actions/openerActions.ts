// Opening canvases and places, settings by section and the settings map; a
// plug-in's own function goes first when one is registered, so a plug-in can
// take over how its canvas opens.

import { acted, type Outcome } from "../core/actionBus";
import type { ActionSpec } from "../router";
import { callHost } from "./hostBridge";
import { bindFunction } from "./bind";
import { pluginOfFunction } from "./registry";
import { READ, arg, done, notWired, str } from "./appShared";

// ---- opening canvases and places

/** A plug-in's function when one is registered under the id, else the canvas opened directly. */
function opener(fnId: string, open: (args: Record<string, unknown>) => Outcome) {
  return (args: Record<string, unknown>, ctx: { prompt?: string }) =>
    pluginOfFunction(fnId) ? bindFunction(fnId)(args, { prompt: ctx.prompt, effects: READ }) : open(args);
}

const toCanvas = (canvas: string, note: string) => () => (done(callHost("switchToCanvas", canvas)) ? acted(note) : notWired(`The ${canvas} canvas`));

/** The settings sections a prompt may name, by the words users say. */
const SETTINGS_SECTIONS: Record<string, string> = {
  integrations: "integrations",
  integration: "integrations",
  connections: "integrations",
  models: "models",
  "ai models": "models",
  accounts: "accounts",
  email: "email",
  mail: "email",
  diagnostics: "diagnostics",
  activity: "activity",
  catalog: "catalog",
  catalogue: "catalog",
  routing: "routing",
  memory: "memory",
  mcp: "mcp",
  about: "about",
  map: "map",
};

export const openers: ActionSpec[] = [
  {
    id: "playground.open",
    surface: "*",
    label: "Open the playground",
    description: "Opens the artifact playground canvas.",
    examples: ["open the playground", "open artifacts", "open the sandbox"],
    flow: "in",
    effects: READ,
    patterns: [/^(?:open|go to|show)(?: the| my)? (?:playground|sandbox|artifacts?)(?: canvas)?[.!]?$/i],
    handler: opener("playground.open", toCanvas("playground", "opened the playground")),
  },
  {
    id: "home.open",
    surface: "*",
    label: "Go home",
    description: "Opens the workspace's home page.",
    examples: ["go home", "open the home page", "show the dashboard"],
    flow: "in",
    effects: READ,
    patterns: [/^(?:go home|open the home page|(?:open|show)(?: the)? dashboard)[.!]?$/i],
    handler: opener("home.open", toCanvas("home", "opened home")),
  },
  {
    id: "app.open_settings",
    surface: "*",
    label: "Open settings",
    description: "Opens the settings page, or one of its sections such as integrations, models or memory.",
    examples: ["open integrations", "configure the github integration", "open the memory settings"],
    flow: "in",
    effects: READ,
    patterns: [
      { pattern: /^(?:open|show)(?: the)? (integrations?|connections)[.!]?$/i, extract: arg("section") },
      { pattern: /^configure\s+(?:the\s+)?(?:(.+?)\s+integration|integrations)[.!]?$/i, extract: (m) => ({ section: "integrations", ...(m[1] ? { integration: m[1].trim() } : {}) }) },
      { pattern: /^(?:open|show)(?: the)? (ai models|models|accounts|email|mail|routing|memory|mcp|about|catalogue?) settings[.!]?$/i, extract: arg("section") },
    ],
    inputSchema: {
      properties: {
        section: { type: "string", description: "The section: integrations, models, accounts, email, memory …" },
        integration: { type: "string", description: "A named integration to configure." },
      },
    },
    handler: opener("settings.open", (args) => {
      const section = SETTINGS_SECTIONS[str(args.section).toLowerCase()] ?? null;
      if (!done(callHost("openSettings", section ?? undefined))) return notWired("Settings");
      const integration = str(args.integration);
      if (section === "integrations" && integration && integration.toLowerCase() !== "integrations") return acted(`opened the integrations to configure ${integration}`);
      return acted(section ? `opened settings → ${section}` : "opened settings");
    }),
  },
  {
    id: "sheet.open",
    surface: "*",
    label: "Open the sheet canvas",
    description: "Opens the spreadsheet canvas of this workspace.",
    examples: ["open the spreadsheet app", "open the sheet canvas", "show spreadsheets"],
    flow: "in",
    effects: READ,
    patterns: [/^(?:open|show)(?: the)? (?:spreadsheets?|sheets?)(?: canvas| app)[.!]?$|^show spreadsheets$/i],
    handler: opener("sheet.open", toCanvas("sheet", "opened the sheet canvas")),
  },
  {
    id: "slides.open",
    surface: "*",
    label: "Open the slides canvas",
    description: "Opens the presentation canvas of this workspace.",
    examples: ["open the slides canvas", "open the presentation app", "show presentations"],
    flow: "in",
    effects: READ,
    patterns: [/^(?:open|show)(?: the)? (?:slides|presentations?|decks?)(?: canvas| app)[.!]?$|^show presentations$/i],
    handler: opener("slides.open", toCanvas("slides", "opened the slides canvas")),
  },
  {
    id: "comms.open",
    surface: "*",
    label: "Open mail",
    description: "Opens the mail canvas with the inbox.",
    examples: ["open my inbox", "check my email", "open the mail app"],
    flow: "in",
    effects: READ,
    patterns: [/^(?:open(?: my| the)? inbox|check(?: my)? (?:e-?mail|mail|inbox)|open the (?:mail|email) (?:app|canvas))[.!]?$/i],
    handler: opener("comms.open", toCanvas("email", "opened mail")),
  },
  {
    id: "browser.open",
    surface: "*",
    label: "Open the browser",
    description: "Opens the in-app browser canvas.",
    examples: ["open the web browser", "open a browser tab", "show the browser canvas", "show browser"],
    flow: "in",
    effects: READ,
    patterns: [/^(?:open|show)(?: the| a)? (?:web browser|browser(?: tab| canvas)?|web)[.!]?$/i],
    handler: opener("browser.open", toCanvas("browser", "opened the browser")),
  },
  {
    id: "settingsmap.show",
    surface: "*",
    label: "Settings map",
    description: "Opens the map of every setting and where it lives.",
    examples: ["open the settings map", "show the settings map", "where are the settings"],
    flow: "in",
    effects: READ,
    patterns: [/^(?:open|show)(?: me)?(?: the)? settings map[.!]?$|^where are the settings\??$/i],
    handler: opener("settingsmap.show", () => (done(callHost("openSettings", "map")) ? acted("opened the settings map") : notWired("The settings map"))),
  },
];
