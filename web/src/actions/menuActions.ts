// The menus and anything on screen reached by its label, so a user can click
// by saying what they see.

import { acted, dispatchDomAction, tell } from "../core/actionBus";
import type { ActionSpec } from "../router";
import { testSeams } from "../core/testSeams";
import { showChoices } from "./choice";
import { callHost } from "./hostBridge";
import { unquote } from "./packText";
import { KEY_NAMES, collectClickTargets, resolveTargets, type ClickEffects, type ClickTarget } from "./targets";
import { READ, WRITE, arg, frameOrNull, notWired, str } from "./appShared";

// ---- menus and clicking by name

const asChoices = (targets: ClickTarget[]) => targets.map((t) => ({ label: t.label, ...(t.hint ? { hint: t.hint } : {}), run: () => void t.run() }));

const clickEffects: ClickEffects = {
  showOptions: (title, options) => showChoices(title, asChoices(options)),
  activateTool: (id, opts) => void callHost("activateTool", id, opts),
  prompt: (text) => void dispatchDomAction("halm:run-prompt", { prompt: text }, { broadcast: true }),
  panel: (view) => void dispatchDomAction("halm:leftpanel-view", { view }),
};

/** The click targets of the canvas on screen; null when the shell gives none. */
function clickTargetsHere(): ClickTarget[] | null {
  const src = callHost("clickSources", frameOrNull()?.canvasType ?? "home");
  return src === false ? null : collectClickTargets(src, clickEffects);
}

const MENU_SECTIONS = ["tools", "ai tools", "agents"] as const;

export const menus: ActionSpec[] = [
  {
    id: "app.show_menu",
    surface: "*",
    label: "Show the menu",
    description: "Shows the canvas's tools, AI tools or agents as a numbered list to pick from.",
    examples: ["show the menu", "show tools", "show ai tools"],
    flow: "out",
    effects: READ,
    patterns: [
      { pattern: /^(?:show|open)(?: me)?(?: the)? (?:menu|tools(?: menu)?)[.!]?$/i, extract: () => ({ section: "tools" }) },
      { pattern: /^(?:show|open)(?: me)?(?: the)? ai tools(?: menu)?[.!]?$/i, extract: () => ({ section: "ai tools" }) },
      { pattern: /^(?:show|open)(?: me)?(?: the)? agents? menu[.!]?$|^which agents are here\??$/i, extract: () => ({ section: "agents" }) },
    ],
    inputSchema: { properties: { section: { type: "string", enum: [...MENU_SECTIONS], description: "tools, ai tools or agents." } } },
    handler: (args) => {
      const section = str(args.section).toLowerCase() || "tools";
      const src = callHost("clickSources", frameOrNull()?.canvasType ?? "home");
      if (src === false) return notWired("The menu");
      const targets = collectClickTargets({ ...src, apps: [] }, clickEffects);
      let title: string;
      let items: ClickTarget[];
      if (section === "ai tools") {
        title = "AI Tools";
        items = targets.filter((t) => t.kind === "ai-tool");
      } else if (section === "agents") {
        title = "Agents — say a number or a name";
        items = targets.filter((t) => t.kind === "agent");
      } else {
        title = "Tools";
        // Options are reached through their entry's own overlay.
        items = targets.filter((t) => t.kind === "tool");
      }
      if (items.length === 0) return tell(`There are no ${section} on this canvas.`);
      showChoices(title, asChoices(items));
      return acted("showed the menu");
    },
  },
  {
    id: "app.click",
    surface: "*",
    label: "Click by name",
    description: "Clicks a tool, AI tool, agent, app or panel of the canvas on screen by its name.",
    examples: ["click bold", "press the summarise button", "click calendar"],
    flow: "in",
    effects: WRITE,
    patterns: [
      {
        pattern: /^(?:click|tap|press)(?: on)?(?: the)?\s+(?!(?:the\s+)?(?:arrow\s+)?(?:enter|return|escape|esc|tab|space|delete|backspace|shift|ctrl|control|cmd|command|alt|option|up|down|left|right|home|end|f\d{1,2})(?:\s+(?:key|arrow))?$)(.+?)(?:\s+button)?[.!]?$/i,
        extract: arg("name"),
      },
    ],
    inputSchema: { properties: { name: { type: "string", description: "What to click." } }, required: ["name"] },
    handler: async (args) => {
      const name = unquote(str(args.name));
      const none = tell(`Nothing named “${name}” to click here. Try "show tools" to see what's clickable.`);
      if (!name || KEY_NAMES.test(name)) return none;
      const targets = clickTargetsHere();
      if (!targets) return notWired("Clicking");
      const r = resolveTargets(name, targets);
      if (r.kind === "one") {
        await r.target.run();
        return acted(`clicked ${r.target.label}`);
      }
      if (r.kind === "many") {
        showChoices(`“${name}” matches several — say a number or a name`, asChoices(r.targets));
        return acted("showed the matching choices");
      }
      return none;
    },
  },
];

// What tests may reach here; they take it from ./menuActions.test-support.
declare global {
  interface HalmTestSeams {
    "actions/menuActions": { clickTargetsHere: typeof clickTargetsHere };
  }
}
testSeams("actions/menuActions", { clickTargetsHere });
