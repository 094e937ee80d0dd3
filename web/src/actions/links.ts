// Which addresses the page may ask the system to open, and how a bare domain
// is read. Everything else is refused before the core is asked.

import { NOT_A_LINK } from "../connections";

/** tel: is refused with the same words as every other unopenable address. */
export const LINK_REFUSED = NOT_A_LINK;
export const LINK_EMPTY = "openExternal: url is empty";

/** "example.org" reads "https://example.org"; anything with a scheme keeps it. */
export function normalizeUrl(raw: string): string {
  const u = raw.trim();
  if (u === "") return u;
  // "host:8080" is an address with a port, not a scheme.
  if (/^[a-z][a-z0-9+.-]*:/i.test(u) && !/^[^/:]+:\d+(?:[/?#]|$)/.test(u)) return u;
  return `https://${u.replace(/^\/+/, "")}`;
}

export type LinkVerdict = { ok: true; url: string } | { ok: false; reason: string };

/**
 * http, https and mailto go to the system handler. tel: has no handler on this
 * desktop and the core refuses it too, so it is refused here with the core's words.
 */
export function checkLink(raw: string): LinkVerdict {
  const url = normalizeUrl(raw);
  if (url === "") return { ok: false, reason: LINK_EMPTY };
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return { ok: false, reason: LINK_REFUSED };
  }
  const scheme = parsed.protocol.toLowerCase();
  if ((scheme === "http:" || scheme === "https:") && parsed.hostname !== "") return { ok: true, url: parsed.href };
  if (scheme === "mailto:" && parsed.pathname !== "") return { ok: true, url };
  return { ok: false, reason: LINK_REFUSED };
}

/** Maps a place to a map search, or directions when asked. */
export function mapsUrl(place: string, directions: boolean): string {
  const q = encodeURIComponent(place.trim());
  return directions
    ? `https://www.openstreetmap.org/directions?to=${q}`
    : `https://www.openstreetmap.org/search?query=${q}`;
}
