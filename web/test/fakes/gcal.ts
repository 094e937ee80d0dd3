// Google Calendar v3, the events of the "primary" calendar: list with its
// window, paging and deleted items, insert, patch and delete. Requests need a
// Bearer token; when the identity fake runs beside it, only the tokens that
// fake issued are accepted.
//
// Configure (POST /__fake/config): {events: [...]} replaces the stored events
// (each {id?, summary, start, end, ...} as Google shapes them), {cancel: [ids]}
// marks events deleted, {deleteStatus: 404|410|500} answers the next deletes so.

import { randomBytes } from "node:crypto";
import type { Route } from "./server";

export interface GcalOptions {
  /** The accepted token when no identity fake runs (default: any Bearer token). */
  token?: string;
}

export interface GcalItem {
  id: string;
  status: "confirmed" | "cancelled";
  summary?: string;
  description?: string;
  location?: string;
  htmlLink: string;
  start: { date?: string; dateTime?: string };
  end: { date?: string; dateTime?: string };
  attendees?: Array<{ email: string }>;
  updated: string;
}

export interface GcalState {
  items: Map<string, GcalItem>;
  deleteStatus: number | null;
  /** Tokens the identity fake issued; null: no identity fake here. */
  validTokens: (() => ReadonlySet<string>) | null;
}

export function newGcalState(): GcalState {
  return { items: new Map(), deleteStatus: null, validTokens: null };
}

const PREFIX = "/calendar/v3/calendars/primary/events";

function newId(): string {
  return randomBytes(9).toString("hex");
}

export function gcalItem(x: Record<string, unknown>): GcalItem {
  const id = typeof x.id === "string" ? x.id : newId();
  return {
    status: "confirmed",
    htmlLink: `https://calendar.example.test/event?eid=${id}`,
    updated: new Date().toISOString(),
    ...(x as Partial<GcalItem>),
    id,
  } as GcalItem;
}

const startMs = (i: GcalItem) => Date.parse(i.start.dateTime ?? `${i.start.date}T00:00:00`);
const endMs = (i: GcalItem) => Date.parse(i.end.dateTime ?? `${i.end.date}T00:00:00`);

/** Applies settings from /__fake/config. */
export function configureGcal(state: GcalState, s: Record<string, unknown>): void {
  if (Array.isArray(s.events)) {
    state.items.clear();
    for (const e of s.events) {
      const item = gcalItem(e as Record<string, unknown>);
      state.items.set(item.id, item);
    }
  }
  if (Array.isArray(s.cancel)) for (const id of s.cancel) {
    const item = state.items.get(String(id));
    if (item) item.status = "cancelled";
  }
  if (typeof s.deleteStatus === "number" || s.deleteStatus === null) state.deleteStatus = s.deleteStatus as number | null;
}

export function gcalRoutes(o: GcalOptions, state: GcalState): Route[] {
  const unauthorized = { status: 401, body: { error: { code: 401, message: "Request had invalid authentication credentials." } } };
  const authorized = (h: Record<string, string>) => {
    const m = /^Bearer\s+(.+)$/i.exec(h.authorization ?? "");
    if (!m) return false;
    if (state.validTokens) return state.validTokens().has(m[1]);
    return o.token === undefined || m[1] === o.token;
  };
  const notFound = { status: 404, body: { error: { code: 404, message: "Not Found" } } };
  return [
    {
      method: "GET",
      path: PREFIX,
      handle: ({ req }) => {
        if (!authorized(req.headers)) return unauthorized;
        const q = new URLSearchParams(req.query);
        const min = q.get("timeMin") ? Date.parse(q.get("timeMin")!) : -Infinity;
        const max = q.get("timeMax") ? Date.parse(q.get("timeMax")!) : Infinity;
        const showDeleted = q.get("showDeleted") === "true";
        const size = Math.min(2500, Math.max(1, Number(q.get("maxResults") ?? 250) || 250));
        const offset = Number(q.get("pageToken") ?? 0) || 0;
        let items = [...state.items.values()].filter((i) => (showDeleted || i.status !== "cancelled") && endMs(i) > min && startMs(i) < max);
        if (q.get("orderBy") === "startTime") items = items.sort((a, b) => startMs(a) - startMs(b));
        const page = items.slice(offset, offset + size);
        const body: Record<string, unknown> = { kind: "calendar#events", items: page };
        if (offset + size < items.length) body.nextPageToken = String(offset + size);
        return { body };
      },
    },
    {
      method: "POST",
      path: PREFIX,
      handle: ({ req, json }) => {
        if (!authorized(req.headers)) return unauthorized;
        const x = (json ?? {}) as Record<string, unknown>;
        if (!x.start || !x.end) return { status: 400, body: { error: { code: 400, message: "Missing time" } } };
        const item = gcalItem({ ...x, id: undefined });
        state.items.set(item.id, item);
        return { body: item };
      },
    },
    {
      method: "PATCH",
      path: `${PREFIX}/*`,
      handle: ({ req, json, rest }) => {
        if (!authorized(req.headers)) return unauthorized;
        const item = state.items.get(decodeURIComponent(rest));
        if (!item || item.status === "cancelled") return notFound;
        Object.assign(item, json as object, { id: item.id, updated: new Date().toISOString() });
        return { body: item };
      },
    },
    {
      method: "DELETE",
      path: `${PREFIX}/*`,
      handle: ({ req, rest }) => {
        if (!authorized(req.headers)) return unauthorized;
        if (state.deleteStatus) return { status: state.deleteStatus, body: state.deleteStatus >= 500 ? { error: { code: state.deleteStatus, message: "Backend Error" } } : "" };
        const item = state.items.get(decodeURIComponent(rest));
        if (!item) return notFound;
        if (item.status === "cancelled") return { status: 410, body: { error: { code: 410, message: "Resource has been deleted" } } };
        item.status = "cancelled";
        return { status: 204, body: "" };
      },
    },
  ];
}
