// The browser canvas's state: its tabs, the address bar's rules, and adding,
// selecting and closing tabs. Pure functions over plain data, saved with the
// workspace page as its content.

export type Privacy = "open" | "private";
/** Web pages show in a tab view of the shell; the blank New Tab in an inline frame. */
export type Engine = "frame" | "native";

export interface BrowserTab {
  id: string;
  url: string;
  title: string;
  privacy: Privacy;
  engine: Engine;
  loadError?: string;
}

export interface BrowserState {
  tabs: BrowserTab[];
  activeTabId: string;
}

export const BLANK = "about:blank";
export const NEW_TAB_TITLE = "New Tab";
/** The web search a typed phrase goes to. */
export const SEARCH_URL = "https://duckduckgo.com/?q=";
export const ONLY_WEB = "Only web addresses (http or https) open in a tab.";

export function newTabId(now = Date.now(), rand: () => number = Math.random): string {
  let tail = "";
  for (let i = 0; i < 4; i++) tail += Math.floor(rand() * 36).toString(36);
  return `tab-${now.toString(36)}-${tail}`;
}

/** Every http or https page shows in a tab view; only the blank page stays an inline frame. */
export const engineFor = (url: string): Engine => (url === BLANK ? "frame" : "native");

export function makeTab(url = BLANK, title = NEW_TAB_TITLE, privacy: Privacy = "open"): BrowserTab {
  return { id: newTabId(), url, title, privacy, engine: engineFor(url) };
}

export function freshState(): BrowserState {
  const t = makeTab();
  return { tabs: [t], activeTabId: t.id };
}

const DOMAIN = /^[\p{L}\p{N}-]+(\.[\p{L}\p{N}-]+)+(:\d+)?(\/\S*)?$/u;
const SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;

/**
 * The address a typed text opens: empty is the blank page; a text with a
 * scheme is kept when it is http or https (any other scheme is refused, so no
 * file: or app page reaches a tab); a domain gets "https://"; anything else
 * is a web search.
 */
export function normalizeAddress(typed: string): { ok: true; url: string } | { ok: false; error: string } {
  const t = typed.trim();
  if (t === "" || t === BLANK) return { ok: true, url: BLANK };
  if (SCHEME.test(t)) {
    if (!/^https?:\/\//i.test(t)) return { ok: false, error: ONLY_WEB };
    try {
      return { ok: true, url: new URL(t).href };
    } catch {
      return { ok: false, error: ONLY_WEB };
    }
  }
  if (DOMAIN.test(t)) return { ok: true, url: `https://${t}` };
  return { ok: true, url: SEARCH_URL + encodeURIComponent(t) };
}

/** Whether a URL may be shown in a tab at all (state read back from a save included). */
export const isTabUrl = (url: string): boolean => url === BLANK || /^https?:\/\//i.test(url);

export function activeTab(s: BrowserState): BrowserTab {
  return s.tabs.find((t) => t.id === s.activeTabId) ?? s.tabs[s.tabs.length - 1]!;
}

export function addTab(s: BrowserState, url = BLANK, title?: string): BrowserState {
  const t = makeTab(url, title ?? (url === BLANK ? NEW_TAB_TITLE : url));
  return { tabs: [...s.tabs, t], activeTabId: t.id };
}

export function selectTab(s: BrowserState, id: string): BrowserState {
  return s.tabs.some((t) => t.id === id) ? { ...s, activeTabId: id } : s;
}

/** Closing the last tab leaves a fresh New Tab; closing the active one activates the last remaining. */
export function closeTab(s: BrowserState, id: string): BrowserState {
  if (!s.tabs.some((t) => t.id === id)) return s;
  const tabs = s.tabs.filter((t) => t.id !== id);
  if (tabs.length === 0) return freshState();
  const activeTabId = s.activeTabId === id ? tabs[tabs.length - 1]!.id : s.activeTabId;
  return { tabs, activeTabId };
}

export function updateTab(s: BrowserState, id: string, patch: Partial<BrowserTab>): BrowserState {
  return {
    ...s,
    tabs: s.tabs.map((t) => {
      if (t.id !== id) return t;
      const next = { ...t, ...patch };
      next.engine = engineFor(next.url);
      if (patch.loadError === undefined && "loadError" in patch) delete next.loadError;
      return next;
    }),
  };
}

/** The active tab goes to what was typed; its title becomes the typed text. */
export function navigateActive(s: BrowserState, typed: string): { state: BrowserState } | { error: string } {
  const r = normalizeAddress(typed);
  if (!r.ok) return { error: r.error };
  const t = activeTab(s);
  return { state: updateTab(s, t.id, { url: r.url, title: r.url === BLANK ? NEW_TAB_TITLE : typed.trim(), loadError: undefined }) };
}

export function togglePrivacy(s: BrowserState, id: string): BrowserState {
  const t = s.tabs.find((x) => x.id === id);
  return t ? updateTab(s, id, { privacy: t.privacy === "open" ? "private" : "open" }) : s;
}

/** A saved state as the canvas can use it: unknown shapes and refused addresses fall back. */
export function readState(content: unknown): BrowserState {
  const c = content as Partial<BrowserState> | null;
  if (!c || !Array.isArray(c.tabs)) return freshState();
  const tabs: BrowserTab[] = [];
  for (const raw of c.tabs as Partial<BrowserTab>[]) {
    if (!raw || typeof raw.id !== "string" || typeof raw.url !== "string") continue;
    const url = isTabUrl(raw.url) ? raw.url : BLANK;
    tabs.push({
      id: raw.id,
      url,
      title: typeof raw.title === "string" && raw.title ? raw.title : url === BLANK ? NEW_TAB_TITLE : url,
      privacy: raw.privacy === "private" ? "private" : "open",
      engine: engineFor(url),
      ...(typeof raw.loadError === "string" ? { loadError: raw.loadError } : {}),
    });
  }
  if (!tabs.length) return freshState();
  const activeTabId = tabs.some((t) => t.id === c.activeTabId) ? (c.activeTabId as string) : tabs[tabs.length - 1]!.id;
  return { tabs, activeTabId };
}

/** The canvas handle's text: one "<title> — <url>" line per tab. */
export const stateText = (s: BrowserState): string => s.tabs.map((t) => `${t.title} — ${t.url}`).join("\n");

/** What the assistant is given as the selection: nothing for a private tab. */
export function selectionFor(t: BrowserTab, pageSelection: string): string {
  if (t.privacy === "private") return "";
  return pageSelection || `${t.title}\n${t.url}`;
}

/** Sites that refuse to be shown inside any other program: they open in the system's browser. */
export const EXTERNAL_HOSTS: readonly string[] = ["accounts.google.com", "appleid.apple.com", "login.live.com", "web.whatsapp.com", "meet.google.com", "zoom.us"];

export function opensExternally(url: string): boolean {
  const h = hostOf(url).toLowerCase();
  return !!h && EXTERNAL_HOSTS.some((d) => h === d || h.endsWith(`.${d}`));
}

export const openedExternally = (host: string) => `${host} doesn't render in the embedded browser — opened in your default browser instead.`;

export const hostOf = (url: string): string => {
  try {
    return new URL(url).hostname;
  } catch {
    return "";
  }
};

// ---- texts of the canvas

export const TEXT = {
  address: "Search or enter URL",
  reader: "Toggle reader mode",
  signIn: "Open sign-in window",
  ai: "Toggle AI side panel",
  openBadge: "Open — AI may read this page. Click to make private.",
  privateBadge: "Private — AI gets nothing from this page. Click to allow.",
  notLoaded: "This page didn\u2019t load",
  couldntLoad: (url: string) => `Couldn't load ${url}. The site may be down, the URL might be wrong, or your network can't reach it.`,
  readerFailed: "Reader couldn\u2019t extract this page \u2014 showing the raw page.",
  extracting: "Extracting article\u2026",
  aiClean:
    "AI-cleaned reader mode requires the Zanu web-fetch+clean connector. Coming soon \u2014 Mozilla Readability is the default for now.",
  aiCleanPrivate: "PRIVATE mode: Zanu upgrade disabled. Toggle privacy to OPEN to use AI-cleaned reader.",
  panelPrivate: "PRIVATE mode is on for this tab. AI cannot read the page. Toggle the privacy badge to OPEN to enable.",
  panelNoPage: "Open a page first \u2014 the AI needs something to read.",
  summariseNoPage: "Open a page first, then summarise it.",
  askNoPage: "Open a page first, then ask about it.",
  blocked: "AI is blocked on this page by its privacy setting.",
  noQuestion: "Type a question first.",
  noText: "Page has no readable text content. Wait for it to finish loading, or try a different page.",
  needSelection: "Select some text on the page first.",
  desktopOnly: "Web pages open in tab views of the desktop app; here only the New Tab shows.",
} as const;

/** The "browser:page-error" event's text on the tab. */
export const pageErrorText = (message: string, url: string) => `${message} (${url})`;
