// Developer pages and maps: a repository, issue or dashboard said by name
// becomes the page it names, opened as any outside link is.

import { acted, ask, fail, tell, type Outcome } from "../core/actionBus";
import { openExternalOrReport, reportLinkNotOpened } from "../connections";
import type { ActionSpec } from "../router";
import { testSeams } from "../core/testSeams";
import { checkLink, mapsUrl } from "./links";
import { arg, str } from "./appShared";

// ---- developer pages and maps

/** One-word dashboards a developer asks for by name. */
export const DEV_DASHBOARDS: Record<string, string> = {
  aws: "https://console.aws.amazon.com/",
  gcp: "https://console.cloud.google.com/",
  azure: "https://portal.azure.com/",
  vercel: "https://vercel.com/dashboard",
  netlify: "https://app.netlify.com/",
  cloudflare: "https://dash.cloudflare.com/",
  heroku: "https://dashboard.heroku.com/apps",
  figma: "https://www.figma.com/files/recent",
  sentry: "https://sentry.io/",
};

/** The developer page a reference names: a repository (with a pull request or issue), an issue key or a dashboard. */
function devUrl(ref: string): string | null {
  const t = ref.trim().replace(/[.!]$/, "");
  const repo = /^([A-Za-z0-9-]+\/[A-Za-z0-9_.-]+)(?:\s+(?:(pr|pull request|pull)|(issue))\s*#?(\d+)|#(\d+))?$/i.exec(t);
  if (repo) {
    const n = repo[4] ?? repo[5];
    if (!n) return `https://github.com/${repo[1]}`;
    return `https://github.com/${repo[1]}/${repo[3] ? "issues" : "pull"}/${n}`;
  }
  if (/^[A-Za-z]{2,10}-\d+$/.test(t)) return `https://linear.app/issue/${t.toUpperCase()}`;
  return DEV_DASHBOARDS[t.toLowerCase()] ?? null;
}

async function openChecked(url: string): Promise<Outcome> {
  const v = checkLink(url);
  if (!v.ok) return fail(reportLinkNotOpened(url, v.reason));
  return (await openExternalOrReport(v.url)) ? acted(`Opened ${v.url}`) : fail(`Could not open ${v.url}`);
}

export const devAndMaps: ActionSpec[] = [
  {
    id: "external.open_dev",
    surface: "*",
    label: "Open a developer page",
    description: "Opens a repository, pull request, issue or cloud dashboard in the system's browser.",
    examples: ["open repo torvalds/linux", "open pr 42 of acme/site", "open the aws console"],
    flow: "out",
    effects: [{ kind: "side_effect", scope: "external", reversibility: "free" }],
    patterns: [
      { pattern: /^open\s+(?:the\s+)?(?:repo|repository)\s+([A-Za-z0-9-]+\/[A-Za-z0-9_.-]+(?:\s+(?:pr|pull request|issue)\s*#?\d+|#\d+)?)$/i, extract: arg("ref") },
      { pattern: /^open\s+(pr|pull request|issue)\s*#?(\d+)\s+(?:of|in|on)\s+([A-Za-z0-9-]+\/[A-Za-z0-9_.-]+)$/i, extract: (m) => ({ ref: `${m[3]} ${m[1]} ${m[2]}` }) },
      { pattern: /^open\s+(?:issue\s+)?([A-Za-z]{2,10}-\d+)$/i, extract: arg("ref") },
      { pattern: new RegExp(`^open\\s+(?:the\\s+|my\\s+)?(${Object.keys(DEV_DASHBOARDS).join("|")})(?:\\s+(?:console|dashboard|portal))?$`, "i"), extract: arg("ref") },
    ],
    inputSchema: { properties: { ref: { type: "string", description: "owner/repo (with pr or issue n), an issue key, or a dashboard's name." } }, required: ["ref"] },
    handler: async (args) => {
      const url = devUrl(str(args.ref));
      if (!url) return tell(`I don't know a developer page for “${str(args.ref)}” — name a repository (owner/name), an issue key, or one of: ${Object.keys(DEV_DASHBOARDS).join(", ")}.`);
      return openChecked(url);
    },
  },
  {
    id: "external.maps",
    surface: "*",
    label: "Maps",
    description: "Opens a map of a place, or directions to it, in the system's browser.",
    examples: ["directions to the train station", "show me a map of Lisbon", "show Berlin on the map"],
    flow: "out",
    effects: [{ kind: "side_effect", scope: "external", reversibility: "free" }],
    patterns: [
      { pattern: /^(?:get |give me |show me )?directions to\s+(.+?)[.!?]?$|^how do i get to\s+(.+?)\??$/i, extract: (m) => ({ place: (m[1] ?? m[2])!.trim(), directions: true }) },
      { pattern: /^(?:show(?: me)?|open)\s+(?:a |the )?map of\s+(.+?)[.!]?$|^(?:show|find)\s+(.+?)\s+on the map[.!]?$|^where is\s+(.+?)\s+on the map\??$/i, extract: (m) => ({ place: (m[1] ?? m[2] ?? m[3])!.trim() }) },
    ],
    inputSchema: { properties: { place: { type: "string", description: "The place." }, directions: { type: "boolean", description: "Directions instead of a map." } }, required: ["place"] },
    handler: (args) => {
      const place = str(args.place);
      if (!place) return ask("Which place?");
      return openChecked(mapsUrl(place, args.directions === true));
    },
  },
];

// What tests may reach here; they take it from ./devActions.test-support.
declare global {
  interface HalmTestSeams {
    "actions/devActions": { devUrl: typeof devUrl };
  }
}
testSeams("actions/devActions", { devUrl });
