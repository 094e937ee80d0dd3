// Leaving the app: outside links, each checked before it opens (on the browser
// canvas a web address stays there), and the restart.

import { appRestart } from "../commands/app";
import { acted, fail, tell } from "../core/actionBus";
import { isShell } from "../core/shell";
import { toast } from "../core/toast";
import { openExternalOrReport, reportLinkNotOpened } from "../connections";
import type { ActionSpec } from "../router";
import { checkLink } from "./links";
import { arg, str, type BrowserNavigate } from "./appShared";

// ---- outside links and the restart

export const outside: ActionSpec[] = [
  {
    id: "external.open_url",
    surface: "*",
    label: "Open a link",
    description: "Opens a web address or mail link in the system's browser or mail program.",
    examples: ["open example.org", "open https://example.org/docs", "go to the website example.org"],
    flow: "out",
    effects: [{ kind: "side_effect", reversibility: "free" }],
    patterns: [
      { pattern: /^(?:open|visit|browse to|go to)\s+(?:the )?(?:website |site |link |url )?((?:https?:\/\/|mailto:|tel:|file:)\S+|[a-z0-9-]+(?:\.[a-z0-9-]+)*\.[a-z]{2,}(?::\d+)?(?:\/\S*)?)$/i, extract: arg("url") },
    ],
    inputSchema: { properties: { url: { type: "string", description: "The address." } }, required: ["url"] },
    handler: async (args, ctx) => {
      const v = checkLink(str(args.url));
      if (!v.ok) return fail(reportLinkNotOpened(str(args.url).trim(), v.reason));
      // On the browser canvas a web address opens in that canvas, not in another program.
      const nav = (globalThis as { __halmBrowserNavigate?: BrowserNavigate }).__halmBrowserNavigate;
      if (ctx?.surface === "browser" && /^https?:/i.test(v.url) && typeof nav === "function" && nav(v.url, "goto")) {
        return acted(`Navigated to ${v.url.length > 57 ? `${v.url.slice(0, 57)}…` : v.url}`);
      }
      const ok = await openExternalOrReport(v.url);
      return ok ? acted(`Opened ${v.url}`) : fail(`Could not open ${v.url}`);
    },
  },
  {
    id: "system.restart",
    surface: "*",
    label: "Restart Halm",
    description: "Restarts the whole application, closing and reopening its windows.",
    examples: ["halm restart", "restart halm", "restart the app"],
    flow: "in",
    effects: [{ kind: "side_effect", reversibility: "free" }],
    patterns: [/^(?:halm restart|restart halm|restart the app)[.!]?$/i],
    handler: async () => {
      if (!isShell()) return tell("Restart is desktop-only");
      toast("Restarting Halm…", 3000);
      await appRestart();
      return acted("Restarting Halm…");
    },
  },
];
