// Navigation from the prompt bar while the browser shows: the model is shown
// the open tabs and the recent history and answers one action. Only tab ids
// it was shown and http(s) addresses from the history or the prompt itself
// are taken; everything else is "none", and the prompt goes on as usual.

import type { BrowserTab } from "./model";
import type { Visit } from "./history";

export const NAVIGATION_START =
  /^(?:go to|go back|go forward|open|switch to|switch tab|switch|navigate to|show(?: me)?(?: the)?|find(?: me| the)?|select(?: the)?|which tab|where is|take me to)\b/i;

export const looksLikeNavigation = (prompt: string) => NAVIGATION_START.test(prompt.trim());

export interface ManifestTab {
  tabId: string;
  url: string;
  title: string;
  snippet?: string;
}

export const ROUTER_SYSTEM = [
  "You are the navigation router for a browser.",
  "Answer strict JSON with exactly one action, no prose and no code fences:",
  '{"action": "switch", "tabId": "<an id from Open tabs>", "reason": "..."}',
  '{"action": "open", "url": "<a URL the user named or one from Recent history>", "newTab": true, "reason": "..."}',
  '{"action": "none", "reason": "..."}',
  "Prefer switching to an open tab over opening a page. newTab is true unless the user said to replace the current tab.",
].join("\n");

export const ROUTER_MAX_TOKENS = 512;

export function ago(ms: number, now: number): string {
  const d = Math.max(0, now - ms);
  if (d < 60_000) return "just now";
  if (d < 3_600_000) return `${Math.floor(d / 60_000)}m ago`;
  if (d < 86_400_000) return `${Math.floor(d / 3_600_000)}h ago`;
  if (d < 30 * 86_400_000) return `${Math.floor(d / 86_400_000)}d ago`;
  return new Date(ms).toISOString().slice(0, 10);
}

export function manifestTabs(tabs: BrowserTab[], snippets: Record<string, string> = {}): ManifestTab[] {
  return tabs
    .filter((t) => t.privacy !== "private")
    .map((t) => ({ tabId: t.id, url: t.url, title: t.title || t.url, ...(snippets[t.id] ? { snippet: snippets[t.id]!.slice(0, 200) } : {}) }));
}

export function renderManifest(tabs: ManifestTab[], visits: Visit[], now: number): string {
  const lines = ["# Open tabs"];
  if (!tabs.length) lines.push("  (none)");
  for (const t of tabs) {
    lines.push(`  - tabId: ${t.tabId}`, `    title: ${t.title}`, `    url: ${t.url}`);
    if (t.snippet) lines.push(`    snippet: ${t.snippet.replace(/\s+/g, " ")}`);
  }
  lines.push("", "# Recent history (newest first)");
  if (!visits.length) lines.push("  (none)");
  for (const v of visits.slice(0, 30)) lines.push(`  - title: ${v.title || v.url}`, `    url: ${v.url}`, `    when: ${ago(v.visitedAt, now)}`);
  return lines.join("\n");
}

export const routerPrompt = (prompt: string, manifest: string) => `User said: ${JSON.stringify(prompt)}\n\n${manifest}`;

export type RouteAction =
  | { action: "switch"; tabId: string; reason: string }
  | { action: "open"; url: string; newTab: boolean; reason: string }
  | { action: "none"; reason: string };

const none = (reason: string): RouteAction => ({ action: "none", reason });

export function stripFences(text: string): string {
  const t = text.trim();
  const m = /^```[a-zA-Z]*\s*\n?([\s\S]*?)\n?```$/.exec(t);
  return (m ? m[1]! : t).trim();
}

const URL_IN_TEXT = /https?:\/\/[^\s"'<>]+/gi;

/** The model's answer as an action the canvas may take. */
export function readRoute(answer: string, ctx: { tabIds: string[]; historyUrls: string[]; prompt: string }): RouteAction {
  let v: unknown;
  try {
    v = JSON.parse(stripFences(answer));
  } catch {
    return none("the answer is not JSON");
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) return none("malformed action");
  const o = v as Record<string, unknown>;
  const reason = typeof o.reason === "string" ? o.reason : "";
  if (o.action === "switch") {
    if (typeof o.tabId !== "string" || !ctx.tabIds.includes(o.tabId)) return none("unknown tab");
    return { action: "switch", tabId: o.tabId, reason };
  }
  if (o.action === "open") {
    if (typeof o.url !== "string" || !/^https?:\/\//i.test(o.url)) return none("address not allowed");
    const named = (ctx.prompt.match(URL_IN_TEXT) ?? []).map((u) => u.replace(/[.,;:!?)]+$/, ""));
    if (!ctx.historyUrls.includes(o.url) && !named.includes(o.url)) return none("address not allowed");
    return { action: "open", url: o.url, newTab: o.newTab !== false, reason };
  }
  if (o.action === "none") return none(reason);
  return none("malformed action");
}
