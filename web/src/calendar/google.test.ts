// The mirror against the Google Calendar fake, with tokens from the identity
// fake, over plain node HTTP (the page's proxy is the core's, absent here).
import { request } from "node:http";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { startFakes, type Fakes } from "../../test/fakes";
import { replaceProviderEndpoints } from "../ai/models";
import { useOAuthAccounts } from "../connections";
import { useToast } from "../core/toast";
import { lastHealth } from "../net/health";
import { useNetworkModeStore } from "../net/posture";
import { ensureGoogleCalendarFresh, fromGoogle, mirrorEventDeleteToGoogle, pullGoogleCalendar, pushEventDeleteToGoogle, pushEventToGoogle, pushEventUpdateToGoogle, toGoogle } from "./google";
import { _resetMirrorForTests, setMirrorEnv } from "./google.test-support";
import { listEvents, BLOCKED_TEXT } from "./list";
import { add, allEvents, byId, canUndo, update, type CalendarEvent } from "./model";
import { _resetCalendarForTests } from "./model.test-support";

function nodeFetch(url: string, init: RequestInit = {}): Promise<Response> {
  return new Promise((resolve, reject) => {
    const headers = (init.headers ?? {}) as Record<string, string>;
    const req = request(url, { method: init.method ?? "GET", headers }, (res) => {
      const parts: Buffer[] = [];
      res.on("data", (c: Buffer) => parts.push(c));
      res.on("end", () => {
        const status = res.statusCode ?? 0;
        const text = Buffer.concat(parts).toString("utf8");
        resolve(new Response(status === 204 ? null : text, { status }));
      });
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(typeof init.body === "string" ? init.body : undefined);
  });
}

let fakes: Fakes;
let token = "";
let clock = Date.now();

async function issueToken(): Promise<string> {
  fakes.identityState!.refreshes.set("rt-calendar", "https://www.googleapis.com/auth/calendar.events");
  const res = await nodeFetch(`${fakes.urls.identity}/oauth2/token`, {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: "grant_type=refresh_token&refresh_token=rt-calendar&client_id=halm-test-client",
  });
  return ((await res.json()) as { access_token: string }).access_token;
}

const gcalLog = async () => (await (await nodeFetch(`${fakes.urls.gcal}/__fake/log`)).json()) as Array<{ method: string; path: string; query: string; headers: Record<string, string>; body: string }>;
const configure = (s: unknown) => nodeFetch(`${fakes.urls.gcal}/__fake/config`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(s) });

function googleEvents(n: number, from = Date.now()) {
  return Array.from({ length: n }, (_, i) => {
    const s = from + (i + 1) * 3_600_000;
    return { id: `g${i}`, summary: `Event ${i}`, start: { dateTime: new Date(s).toISOString() }, end: { dateTime: new Date(s + 1_800_000).toISOString() } };
  });
}

beforeAll(async () => {
  fakes = await startFakes({ identity: {}, gcal: {} });
  replaceProviderEndpoints({ googleCalendar: `${fakes.urls.gcal}/calendar/v3` });
});
afterAll(async () => {
  setMirrorEnv(null);
  await fakes?.stop();
});

beforeEach(async () => {
  fakes.gcal.reset();
  _resetCalendarForTests();
  _resetMirrorForTests();
  useNetworkModeStore.setState({ mode: "online" });
  useToast.setState({ message: "" });
  token ||= await issueToken();
  clock = Date.now();
  setMirrorEnv({ fetch: nodeFetch, now: () => clock });
  useOAuthAccounts.setState({
    accounts: [
      {
        id: "google-calendar:tester@example.test",
        providerId: "google-calendar",
        displayName: "tester",
        identifier: "tester@example.test",
        tokens: { accessToken: token, refreshToken: "rt-calendar", expiresAt: Date.now() + 3_600_000, scopes: "https://www.googleapis.com/auth/calendar.events", raw: {} },
        status: "connected",
        connectedAt: 1,
      },
    ],
  });
});

describe("the pull", () => {
  it("follows the pages: 600 events in 3 requests, each with the window, deleted items and the identity fake's token", async () => {
    await configure({ events: googleEvents(600) });
    expect(await pullGoogleCalendar()).toMatchObject({ added: 600, updated: 0, complete: true });
    expect(allEvents()).toHaveLength(600);
    expect(allEvents().every((e) => e.source === "google" && e.googleId && e.url)).toBe(true);
    const gets = (await gcalLog()).filter((r) => r.method === "GET");
    expect(gets).toHaveLength(3);
    for (const r of gets) {
      const q = new URLSearchParams(r.query);
      expect(q.get("showDeleted")).toBe("true");
      expect(q.get("singleEvents")).toBe("true");
      expect(q.get("orderBy")).toBe("startTime");
      expect(q.get("maxResults")).toBe("250");
      expect(Date.parse(q.get("timeMax")!) - Date.parse(q.get("timeMin")!)).toBe(67 * 86_400_000);
      expect(r.headers.authorization).toBe(`Bearer ${token}`);
    }
    // a second pull matches by web link: nothing doubles
    expect(await pullGoogleCalendar()).toMatchObject({ added: 0, updated: 600 });
    expect(allEvents()).toHaveLength(600);
  });

  it("shares one pull between callers", async () => {
    await configure({ events: googleEvents(3) });
    const [a, b, c] = await Promise.all([ensureGoogleCalendarFresh(), ensureGoogleCalendarFresh(), pullGoogleCalendar()]);
    expect(a).toEqual({ kind: "refreshed", added: 3, updated: 0 });
    expect(b).toBe(a);
    expect(c).toMatchObject({ added: 3 });
    expect((await gcalLog()).filter((r) => r.method === "GET")).toHaveLength(1);
  });

  it("removes events cancelled or gone on Google without an undo entry, and keeps one changed during the pull", async () => {
    await configure({ events: googleEvents(4) });
    await pullGoogleCalendar();
    const byTitle = (t: string) => allEvents().find((e) => e.title === t);
    // changed here after the next pull starts (a push in flight): stays
    const late = byTitle("Event 3")!;
    // Google now holds g0 (deleted) and g1; g2 and g3 are gone from its list
    await configure({ events: googleEvents(4).slice(0, 2) });
    await configure({ cancel: ["g0"] });
    clock += 1_000;
    const { applySilently } = await import("./model");
    applySilently((evs) => evs.map((e) => (e.id === late.id ? { ...e, updatedAt: clock + 10 } : e)));
    expect(canUndo()).toBe(false);
    const r = await pullGoogleCalendar();
    expect(r.removed).toBe(2);
    expect(allEvents().map((e) => e.title).sort()).toEqual(["Event 1", "Event 3"]);
    expect(canUndo()).toBe(false);
  });

  it("removes nothing when the pull fails", async () => {
    await configure({ events: googleEvents(2) });
    await pullGoogleCalendar();
    fakes.gcal.script({ method: "GET", status: 500, body: "backend down" });
    await expect(pullGoogleCalendar()).rejects.toThrow("Google Calendar pull failed: 500 backend down");
    expect(allEvents()).toHaveLength(2);
  });
});

describe("freshness", () => {
  it("pulls when stale, answers fresh within five minutes, and retries a blocked pull once sync is allowed", async () => {
    await configure({ events: googleEvents(1) });
    expect((await ensureGoogleCalendarFresh()).kind).toBe("refreshed");
    expect(lastHealth("google-calendar")).toMatchObject({ outcome: "ok", detail: "+1 new, 0 updated" });
    clock += 299_000;
    expect(await ensureGoogleCalendarFresh()).toEqual({ kind: "fresh" });
    clock += 2_000;
    expect(await ensureGoogleCalendarFresh()).toEqual({ kind: "refreshed", added: 0, updated: 1 });

    clock += 301_000;
    useNetworkModeStore.setState({ mode: "offline" });
    expect((await ensureGoogleCalendarFresh()).kind).toBe("blocked");
    expect(lastHealth("google-calendar")?.outcome).toBe("blocked");
    clock += 1_000;
    expect(await ensureGoogleCalendarFresh()).toEqual({ kind: "fresh" });
    useNetworkModeStore.setState({ mode: "online" });
    expect((await ensureGoogleCalendarFresh()).kind).toBe("refreshed");
    expect((await gcalLog()).filter((r) => r.method === "GET")).toHaveLength(3);
  });

  it("is not connected without a calendar account", async () => {
    useOAuthAccounts.setState({ accounts: [] });
    expect(await ensureGoogleCalendarFresh()).toEqual({ kind: "not-connected", state: "disconnected" });
    expect(lastHealth("google-calendar")).toMatchObject({ outcome: "skipped", detail: "calendar is disconnected" });
  });

  it("sends nothing in Offline mode", async () => {
    useNetworkModeStore.setState({ mode: "offline" });
    const ev = add({ title: "Local", start: new Date(clock).toISOString(), end: new Date(clock + 3_600_000).toISOString() });
    await expect(pullGoogleCalendar()).rejects.toMatchObject({ name: "EgressForbidden" });
    await expect(pushEventToGoogle(ev.id)).rejects.toMatchObject({ name: "EgressForbidden" });
    await expect(pushEventDeleteToGoogle("g1")).rejects.toMatchObject({ name: "EgressForbidden" });
    expect(await gcalLog()).toEqual([]);
  });
});

describe("pushes", () => {
  it("creates on Google, then patches and deletes the same event", async () => {
    const ev = add({ title: "Sync with Sam", start: "2026-12-18T15:00:00.000Z", end: "2026-12-18T15:30:00.000Z", attendees: ["sam@example.com"] });
    const pushed = await pushEventToGoogle(ev.id);
    expect(pushed).toMatchObject({ source: "google", googleId: expect.any(String), url: expect.stringContaining("eid=") });
    update(ev.id, { title: "Sync with Sam (moved)" });
    await pushEventUpdateToGoogle(ev.id);
    await pushEventDeleteToGoogle(byId(ev.id)!.googleId!);
    const log = (await gcalLog()).map((r) => ({ method: r.method, body: r.body ? JSON.parse(r.body) : null }));
    expect(log.map((r) => r.method)).toEqual(["POST", "PATCH", "DELETE"]);
    expect(log[0].body).toMatchObject({ summary: "Sync with Sam", attendees: [{ email: "sam@example.com" }] });
    expect(log[1].body).toMatchObject({ summary: "Sync with Sam (moved)" });
  });

  it.each([404, 410])("counts a delete answered %i as done", async (status) => {
    await configure({ deleteStatus: status });
    await expect(pushEventDeleteToGoogle("g-gone")).resolves.toBeUndefined();
  });

  it("keeps the local change and tells the user when a delete fails", async () => {
    await configure({ deleteStatus: 500 });
    await expect(pushEventDeleteToGoogle("g1")).rejects.toThrow(/^Google Calendar delete failed: 500 /);
    await mirrorEventDeleteToGoogle({ title: "Standup", googleId: "g1" });
    expect(useToast.getState().message).toMatch(/^Couldn't delete "Standup" from Google Calendar — it will come back on the next sync\. Google Calendar delete failed: 500/);
  });

  it("refuses an update of a Google event without its id", async () => {
    const ev = add({ title: "x", start: "2026-12-18T15:00:00.000Z", end: "2026-12-18T16:00:00.000Z", source: "google" });
    await expect(pushEventUpdateToGoogle(ev.id)).rejects.toThrow("This event has no Google address yet — run Sync once, then retry.");
  });
});

describe("the mappings", () => {
  it.each<[string, Record<string, unknown>, Partial<CalendarEvent> | null]>([
    ["timed", { id: "a", summary: "T", htmlLink: "L", start: { dateTime: "2026-03-01T10:00:00+01:00" }, end: { dateTime: "2026-03-01T11:00:00+01:00" }, attendees: [{ email: "x@y" }] }, { title: "T", start: "2026-03-01T10:00:00+01:00", url: "L", googleId: "a", attendees: ["x@y"], source: "google" }],
    ["all day", { id: "b", start: { date: "2026-03-01" }, end: { date: "2026-03-02" } }, { title: "(no title)", allDay: true, start: "2026-03-01T00:00:00", end: "2026-03-02T00:00:00" }],
    ["cancelled", { id: "c", status: "cancelled", start: { date: "2026-03-01" }, end: { date: "2026-03-02" } }, null],
    ["no end", { id: "d", start: { date: "2026-03-01" } }, null],
  ])("from Google: %s", (_n, item, want) => {
    const got = fromGoogle(item);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });

  it.each<[string, Partial<CalendarEvent>, Record<string, unknown>]>([
    ["all day, exclusive end", { allDay: true, start: "2026-03-01T00:00:00", end: "2026-03-03T00:00:00" }, { start: { date: "2026-03-01" }, end: { date: "2026-03-03" } }],
    ["all day, end not after start", { allDay: true, start: "2026-12-31T00:00:00", end: "2026-12-31T00:00:00" }, { start: { date: "2026-12-31" }, end: { date: "2027-01-01" } }],
    ["timed", { start: "2026-03-01T10:00:00.000Z", end: "2026-03-01T11:00:00.000Z", notes: "n", location: "l" }, { start: { dateTime: "2026-03-01T10:00:00.000Z" }, end: { dateTime: "2026-03-01T11:00:00.000Z" }, description: "n", location: "l" }],
  ])("to Google: %s", (_n, ev, want) => {
    expect(toGoogle({ title: "t", start: "", end: "", ...ev })).toMatchObject({ summary: "t", ...want });
  });
});

describe("reading a range", () => {
  it("never waits longer than its limit for a hanging pull, and keeps the stored events", async () => {
    add({ title: "Stored", start: new Date(clock).toISOString(), end: new Date(clock + 3_600_000).toISOString() });
    fakes.gcal.script({ method: "GET", hang: true });
    const t0 = Date.now();
    const today = new Date(clock).toISOString().slice(0, 10);
    const r = await listEvents({ range: { from: today, to: today }, refreshTimeoutMs: 150 });
    expect(Date.now() - t0).toBeLessThan(2000);
    expect(r.events.map((e) => e.title)).toContain("Stored");
    fakes.gcal.reset();
  });

  it.each<[string, () => void | Promise<void>, { kind: string; text: RegExp | string } | undefined]>([
    ["a complete pull", () => {}, undefined],
    ["a posture refusal", () => void useNetworkModeStore.setState({ mode: "offline" }), { kind: "egress-blocked", text: BLOCKED_TEXT }],
    ["a failing pull", () => void fakes.gcal.script({ method: "GET", status: 503, body: "busy" }), { kind: "sync-failed", text: /^Google Calendar sync failed, so this list may be incomplete: Google Calendar pull failed: 503 busy Retry; if it keeps failing, reconnect Google in Settings → Accounts\.$/ }],
    ["no account", () => void useOAuthAccounts.setState({ accounts: [] }), { kind: "not-connected", text: /^Google Calendar is not connected\./ }],
  ])("attaches the notice of %s", async (_n, arrange, want) => {
    await arrange();
    const r = await listEvents({ range: { from: "2026-13-40", to: "garbage" } });
    const today = new Date().toISOString().slice(0, 10);
    expect(r.range.from.length).toBe(10);
    expect(Math.abs(Date.parse(r.range.from) - Date.parse(today))).toBeLessThanOrEqual(86_400_000);
    if (!want) expect(r.notice).toBeUndefined();
    else {
      expect(r.notice?.kind).toBe(want.kind);
      if (typeof want.text === "string") expect(r.notice?.text).toBe(want.text);
      else expect(r.notice?.text).toMatch(want.text);
    }
  });

  it("swaps reversed bounds and filters by text in title, location and notes", async () => {
    useOAuthAccounts.setState({ accounts: [] });
    add({ title: "Lunch", location: "Cafe Rio", start: "2026-03-10T12:00:00", end: "2026-03-10T13:00:00" });
    add({ title: "Call", notes: "about the cafe lease", start: "2026-03-11T12:00:00", end: "2026-03-11T13:00:00" });
    add({ title: "Cafe visit", start: "2026-03-13T12:00:00", end: "2026-03-13T13:00:00" });
    const r = await listEvents({ range: { from: "2026-03-11", to: "2026-03-10" }, query: "CAFE" });
    expect(r.range).toEqual({ from: "2026-03-10", to: "2026-03-11" });
    expect(r.events.map((e) => e.title)).toEqual(["Lunch", "Call"]);
  });
});
