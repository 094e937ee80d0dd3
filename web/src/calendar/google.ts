// The Google Calendar mirror: pulls the user's primary calendar into the
// event store and pushes the page's own changes back. Every request goes
// through the core's proxy as a "sync" egress; the access token is asked for
// at call time and never kept here.

import { providerEndpoints } from "../ai/models";
import { getAccessToken, googleClientId, googleLinkState, listAccounts, type GoogleLinkState } from "../connections";
import { toast } from "../core/toast";
import { recordHealth } from "../net/health";
import { assertEgress, egressAllowed, isEgressForbidden } from "../net/posture";
import { proxyFetchFor } from "../net/proxyFetch";
import { applySilently, byId, newEventId, timeOf, type CalendarEvent, type EventFields } from "./model";
import { testSeams } from "../core/testSeams";

export const STATUS_KEY = "google-calendar";
export const PAST_WINDOW_MS = 7 * 86_400_000;
export const FUTURE_WINDOW_MS = 60 * 86_400_000;
export const PAGE_SIZE = 250;
export const MAX_PAGES = 20;
export const FRESH_MS = 300_000;

type Fetch = (url: string, init?: RequestInit) => Promise<Response>;

export interface MirrorEnv {
  fetch: Fetch;
  now(): number;
  token(accountId: string): Promise<string>;
}

const liveEnv: MirrorEnv = {
  fetch: (url, init) => proxyFetchFor("sync")(url, init),
  now: () => Date.now(),
  token: (id) => getAccessToken(id, googleClientId() || undefined),
};
let env: MirrorEnv = liveEnv;

/** Replaces parts of the mirror's outside world (tests: a plain fetch, a fake clock); null restores it. */
function setMirrorEnv(patch: Partial<MirrorEnv> | null): void {
  env = patch ? { ...env, ...patch } : liveEnv;
}

export const googleCalendarConnState = (): GoogleLinkState => googleLinkState("calendar");

function calendarAccount() {
  const mine = listAccounts().filter((a) => a.providerId === "google-calendar");
  return mine.find((a) => a.status === "connected") ?? mine[0];
}

export class GoogleCalendarError extends Error {}

async function bodyText(res: Response): Promise<string> {
  const t = await res.text().catch(() => "");
  return t.length > 500 ? `${t.slice(0, 500)}…` : t;
}

async function call(method: string, path: string, body?: unknown): Promise<Response> {
  assertEgress("sync");
  const a = calendarAccount();
  if (!a) throw new GoogleCalendarError("No connected Google Calendar account.");
  const token = await env.token(a.id);
  const headers: Record<string, string> = { authorization: `Bearer ${token}` };
  if (body !== undefined) headers["content-type"] = "application/json";
  return env.fetch(`${providerEndpoints.googleCalendar}/calendars/primary/events${path}`, {
    method,
    headers,
    ...(body !== undefined ? { body: JSON.stringify(body) } : {}),
  });
}

// ---- the two mappings

export interface GoogleItem {
  id?: string;
  status?: string;
  summary?: string;
  description?: string;
  location?: string;
  htmlLink?: string;
  start?: { date?: string; dateTime?: string };
  end?: { date?: string; dateTime?: string };
  attendees?: Array<{ email?: string }>;
}

export function fromGoogle(item: GoogleItem): EventFields | null {
  if (item.status === "cancelled") return null;
  const start = item.start?.dateTime ?? (item.start?.date ? `${item.start.date}T00:00:00` : undefined);
  const end = item.end?.dateTime ?? (item.end?.date ? `${item.end.date}T00:00:00` : undefined);
  if (!start || !end) return null;
  const ev: EventFields = { title: item.summary || "(no title)", start, end, source: "google" };
  if (item.start?.date && !item.start.dateTime) ev.allDay = true;
  if (item.location) ev.location = item.location;
  if (item.description) ev.notes = item.description;
  const attendees = (item.attendees ?? []).map((x) => x.email).filter((x): x is string => !!x);
  if (attendees.length) ev.attendees = attendees;
  if (item.htmlLink) ev.url = item.htmlLink;
  if (item.id) ev.googleId = item.id;
  return ev;
}

function nextDay(date: string): string {
  const [y, m, d] = date.split("-").map(Number);
  const n = new Date(Date.UTC(y, m - 1, d + 1));
  return n.toISOString().slice(0, 10);
}

const isoOf = (s: string) => {
  const t = Date.parse(s);
  return Number.isFinite(t) ? new Date(t).toISOString() : s;
};

export function toGoogle(ev: Pick<CalendarEvent, "title" | "start" | "end" | "allDay" | "location" | "notes" | "attendees">): Record<string, unknown> {
  const out: Record<string, unknown> = { summary: ev.title };
  if (ev.location) out.location = ev.location;
  if (ev.notes) out.description = ev.notes;
  if (ev.attendees?.length) out.attendees = ev.attendees.map((email) => ({ email }));
  if (ev.allDay) {
    const s = ev.start.slice(0, 10);
    const e = ev.end.slice(0, 10);
    out.start = { date: s };
    out.end = { date: e > s ? e : nextDay(s) };
  } else {
    out.start = { dateTime: isoOf(ev.start) };
    out.end = { dateTime: isoOf(ev.end) };
  }
  return out;
}

// ---- the pull

export interface PullResult {
  added: number;
  updated: number;
  removed: number;
  /** False when the paging limit cut the list short. */
  complete: boolean;
}

let pulling: Promise<PullResult> | null = null;

/** One pull at a time: callers during a pull share its result. */
export function pullGoogleCalendar(): Promise<PullResult> {
  pulling ??= runPull().finally(() => {
    pulling = null;
  });
  return pulling;
}

async function runPull(): Promise<PullResult> {
  const startedAt = env.now();
  const timeMin = new Date(startedAt - PAST_WINDOW_MS).toISOString();
  const timeMax = new Date(startedAt + FUTURE_WINDOW_MS).toISOString();
  const items: GoogleItem[] = [];
  let pageToken: string | undefined;
  let complete = false;
  for (let page = 0; page < MAX_PAGES; page++) {
    const q = new URLSearchParams({ timeMin, timeMax, singleEvents: "true", orderBy: "startTime", maxResults: String(PAGE_SIZE), showDeleted: "true" });
    if (pageToken) q.set("pageToken", pageToken);
    const res = await call("GET", `?${q.toString()}`);
    if (!res.ok) throw new GoogleCalendarError(`Google Calendar pull failed: ${res.status} ${await bodyText(res)}`);
    const json = (await res.json()) as { items?: GoogleItem[]; nextPageToken?: string };
    items.push(...(json.items ?? []));
    pageToken = json.nextPageToken;
    if (!pageToken) {
      complete = true;
      break;
    }
  }
  return merge(items, complete, startedAt, Date.parse(timeMin), Date.parse(timeMax));
}

function merge(items: GoogleItem[], complete: boolean, startedAt: number, fromMs: number, toMs: number): PullResult {
  let added = 0;
  let updated = 0;
  let removed = 0;
  const now = env.now();
  applySilently((events) => {
    const next: (CalendarEvent | null)[] = [...events];
    // Stored events by web link (Google events) and by Google id, for matching without a scan per item.
    const byLink = new Map<string, number>();
    const byGoogleId = new Map<string, number>();
    next.forEach((e, i) => {
      if (!e) return;
      if (e.source === "google" && e.url && !byLink.has(e.url)) byLink.set(e.url, i);
      if (e.googleId && !byGoogleId.has(e.googleId)) byGoogleId.set(e.googleId, i);
    });
    const indexOf = (url?: string, googleId?: string) => {
      const i = (url !== undefined ? byLink.get(url) : undefined) ?? (googleId !== undefined ? byGoogleId.get(googleId) : undefined);
      return i !== undefined && next[i] ? i : -1;
    };
    const seen = new Set<string>();
    for (const item of items) {
      if (item.status === "cancelled") {
        const i = indexOf(item.htmlLink, item.id);
        if (i >= 0) {
          next[i] = null;
          removed++;
        }
        continue;
      }
      const fields = fromGoogle(item);
      if (!fields) continue;
      const i = indexOf(fields.url, fields.googleId);
      if (i >= 0) {
        const cur = next[i]!;
        next[i] = { ...cur, ...fields, id: cur.id, source: "google", createdAt: cur.createdAt, updatedAt: now };
        seen.add(cur.id);
        updated++;
      } else {
        const ev: CalendarEvent = { ...fields, id: newEventId(now), source: "google", createdAt: now, updatedAt: now };
        next.push(ev);
        if (ev.url) byLink.set(ev.url, next.length - 1);
        if (ev.googleId) byGoogleId.set(ev.googleId, next.length - 1);
        seen.add(ev.id);
        added++;
      }
    }
    const kept = next.filter((e): e is CalendarEvent => e !== null);
    if (!complete) return kept;
    // Google no longer has these: gone unless changed here since the pull began (a push in flight).
    return kept.filter((e) => {
      const gone = e.source === "google" && !seen.has(e.id) && e.updatedAt < startedAt && timeOf(e.end) >= fromMs && timeOf(e.start) <= toMs;
      if (gone) removed++;
      return !gone;
    });
  });
  return { added, updated, removed, complete };
}

// ---- freshness

export type FreshOutcome =
  | { kind: "not-connected"; state: GoogleLinkState }
  | { kind: "fresh" }
  | { kind: "refreshed"; added: number; updated: number }
  | { kind: "blocked"; message: string }
  | { kind: "failed"; message: string };

let lastAttempt: number | null = null;
let lastOutcome: "ok" | "blocked" | "failed" | null = null;
let sharedFresh: Promise<FreshOutcome> | null = null;

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function ensureGoogleCalendarFresh(maxAgeMs = FRESH_MS): Promise<FreshOutcome> {
  const state = googleCalendarConnState();
  if (state !== "connected") {
    recordHealth(STATUS_KEY, "skipped", `calendar is ${state}`);
    return Promise.resolve({ kind: "not-connected", state });
  }
  if (sharedFresh) return sharedFresh;
  const unblocked = lastOutcome === "blocked" && egressAllowed("sync");
  if (lastAttempt !== null && env.now() - lastAttempt < maxAgeMs && !unblocked) return Promise.resolve({ kind: "fresh" });
  sharedFresh = (async (): Promise<FreshOutcome> => {
    try {
      const r = await pullGoogleCalendar();
      lastOutcome = "ok";
      recordHealth(STATUS_KEY, "ok", `+${r.added} new, ${r.updated} updated`);
      return { kind: "refreshed", added: r.added, updated: r.updated };
    } catch (e) {
      if (isEgressForbidden(e)) {
        lastOutcome = "blocked";
        recordHealth(STATUS_KEY, "blocked", messageOf(e));
        return { kind: "blocked", message: messageOf(e) };
      }
      lastOutcome = "failed";
      recordHealth(STATUS_KEY, "failed", messageOf(e));
      return { kind: "failed", message: messageOf(e) };
    } finally {
      lastAttempt = env.now();
      sharedFresh = null;
    }
  })();
  return sharedFresh;
}

function _resetMirrorForTests(): void {
  lastAttempt = null;
  lastOutcome = null;
  sharedFresh = null;
  pulling = null;
  deletedOnGoogle.clear();
}

// ---- pushes

export async function pushEventToGoogle(id: string): Promise<CalendarEvent | undefined> {
  const ev = byId(id);
  if (!ev || ev.source === "google") return ev;
  const res = await call("POST", "", toGoogle(ev));
  if (!res.ok) throw new GoogleCalendarError(`Google Calendar push failed: ${res.status} ${await bodyText(res)}`);
  const item = (await res.json()) as GoogleItem;
  const now = env.now();
  let out: CalendarEvent | undefined;
  applySilently((events) =>
    events.map((e) => {
      if (e.id !== id) return e;
      out = { ...e, source: "google", updatedAt: now, ...(item.htmlLink ? { url: item.htmlLink } : {}), ...(item.id ? { googleId: item.id } : {}) };
      return out;
    }),
  );
  return out;
}

export async function pushEventUpdateToGoogle(id: string): Promise<void> {
  const ev = byId(id);
  if (!ev || ev.source !== "google") return;
  if (!ev.googleId) throw new GoogleCalendarError("This event has no Google address yet — run Sync once, then retry.");
  const res = await call("PATCH", `/${encodeURIComponent(ev.googleId)}`, toGoogle(ev));
  if (!res.ok) throw new GoogleCalendarError(`Google Calendar update failed: ${res.status} ${await bodyText(res)}`);
}

export async function pushEventDeleteToGoogle(googleId: string): Promise<void> {
  const res = await call("DELETE", `/${encodeURIComponent(googleId)}`);
  // Already gone on Google is what a delete wants.
  if (res.ok || res.status === 404 || res.status === 410) return;
  throw new GoogleCalendarError(`Google Calendar delete failed: ${res.status} ${await bodyText(res)}`);
}

const mirrorReady = () => googleCalendarConnState() === "connected" && egressAllowed("sync");
const nameOf = (title: string | undefined) => `"${title || "event"}"`;
const MIRROR_TOAST_MS = 4500;

export function mirrorLocalEventToGoogle(id: string): Promise<void> {
  if (!mirrorReady()) return Promise.resolve();
  const title = byId(id)?.title;
  return pushEventToGoogle(id).then(
    () => undefined,
    (e) => toast(`Couldn't sync ${nameOf(title)} to Google Calendar — ${messageOf(e).slice(0, 90)}`, MIRROR_TOAST_MS),
  );
}

export function mirrorEventUpdateToGoogle(id: string): Promise<void> {
  if (!mirrorReady()) return Promise.resolve();
  const title = byId(id)?.title;
  return pushEventUpdateToGoogle(id).then(
    () => undefined,
    (e) => toast(`Couldn't update ${nameOf(title)} on Google Calendar — it still has the old details. ${messageOf(e).slice(0, 90)}`, MIRROR_TOAST_MS),
  );
}

export function mirrorEventDeleteToGoogle(ev: Pick<CalendarEvent, "title" | "googleId">): Promise<void> {
  if (!mirrorReady() || !ev.googleId) return Promise.resolve();
  return pushEventDeleteToGoogle(ev.googleId).then(
    () => undefined,
    (e) => toast(`Couldn't delete ${nameOf(ev.title)} from Google Calendar — it will come back on the next sync. ${messageOf(e).slice(0, 90)}`, MIRROR_TOAST_MS),
  );
}

/** The events the remove tool deleted on Google in this page's life: a restore pushes them again. */
export const deletedOnGoogle = new Set<string>();

// What tests may reset or replace here; they take it from ./google.test-support.
declare global {
  interface HalmTestSeams {
    "calendar/google": { _resetMirrorForTests: typeof _resetMirrorForTests; setMirrorEnv: typeof setMirrorEnv };
  }
}
testSeams("calendar/google", { _resetMirrorForTests, setMirrorEnv });
