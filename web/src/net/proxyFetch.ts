// fetch for the page's own outbound HTTP: the page may connect only to its
// own origins, so every request goes through the core's streamed proxy. The
// posture is checked before each hop, redirects are followed here (the core
// follows none) by fetch's rules, and credentials never follow a redirect to
// another origin.

import { proxyHttpStream, proxyHttpStreamCancel, type HttpStreamHead as StreamHead } from "../commands/http";
import { isShell } from "../core/shell";
import { EgressForbidden, egressBlocked, networkMode, type EgressKind } from "./posture";
import { openChannelStream } from "./stream";

export const MAX_REDIRECTS = 10;
const REDIRECT_STATUSES = new Set([301, 302, 303, 307, 308]);
const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);
/** Headers that carry a credential; dropped when a redirect leaves the origin. */
const CREDENTIAL_HEADERS = ["authorization", "x-api-key", "x-goog-api-key", "cookie", "proxy-authorization"];

export interface ProxyRequestInit extends RequestInit {
  /** Seconds the core waits for the next byte (120 by default, at most 600). */
  idleTimeoutSecs?: number;
  /** The body arrives as bytes (Base64 through the core) instead of text. */
  binary?: boolean;
}

export type ProxyFetch = (input: string | URL | Request, init?: ProxyRequestInit) => Promise<Response>;

function headerRecord(h: HeadersInit | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  if (!h) return out;
  // Names are lower-cased here: the credential headers are matched by name
  // when a redirect leaves the origin, whatever case the caller wrote.
  new Headers(h).forEach((v, k) => {
    out[k.toLowerCase()] = v;
  });
  return out;
}

function toBase64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode(...bytes.subarray(i, i + 8192));
  return btoa(s);
}

function fromBase64(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

async function bodyOf(body: BodyInit | null | undefined): Promise<{ body?: string; bodyB64?: boolean }> {
  if (body === null || body === undefined) return {};
  if (typeof body === "string") return { body };
  if (body instanceof URLSearchParams) return { body: body.toString() };
  if (body instanceof ArrayBuffer) return { body: toBase64(new Uint8Array(body)), bodyB64: true };
  if (ArrayBuffer.isView(body)) return { body: toBase64(new Uint8Array(body.buffer, body.byteOffset, body.byteLength)), bodyB64: true };
  if (body instanceof Blob) return { body: toBase64(new Uint8Array(await body.arrayBuffer())), bodyB64: true };
  throw new TypeError("proxyFetch: this body type cannot be sent through the core");
}

function headsOf(head: StreamHead): Headers {
  const h = new Headers();
  const pairs = Array.isArray(head.headers) ? head.headers : Object.entries(head.headers ?? {});
  for (const [k, v] of pairs) {
    try {
      h.append(k, String(v));
    } catch {
      // a header the Fetch API will not hold is left out
    }
  }
  return h;
}

function checkHop(url: string, kind: EgressKind): void {
  if (egressBlocked(url, kind)) throw new EgressForbidden(kind, networkMode());
}

interface Hop {
  head: StreamHead;
  reader: ReturnType<typeof openChannelStream>;
  iterator: AsyncIterator<unknown>;
}

async function openHop(
  method: string,
  url: string,
  headers: Record<string, string>,
  body: { body?: string; bodyB64?: boolean },
  init: ProxyRequestInit,
  binary: boolean,
): Promise<Hop> {
  const reader = openChannelStream(
    (onChunk, streamId) =>
      proxyHttpStream({
        method,
        url,
        headers,
        ...(body.body !== undefined ? { body: body.body } : {}),
        ...(body.bodyB64 ? { bodyB64: true } : {}),
        ...(binary ? { responseB64: true } : {}),
        ...(init.idleTimeoutSecs !== undefined ? { idleTimeoutSecs: init.idleTimeoutSecs } : {}),
        streamId,
        onChunk: onChunk as never,
      }),
    { signal: init.signal ?? undefined, cancel: proxyHttpStreamCancel },
  );
  const iterator = reader.chunks[Symbol.asyncIterator]();
  const first = await iterator.next();
  const head = first.value as StreamHead | undefined;
  if (first.done || !head || typeof head !== "object" || head.kind !== "head") {
    await iterator.return?.();
    if (init.signal?.aborted) throw new DOMException("The operation was aborted.", "AbortError");
    throw new TypeError(`proxyFetch: ${reader.failure() ?? "the reply had no status line"}`);
  }
  return { head, reader, iterator };
}

function responseOf(hop: Hop, binary: boolean, url: string, redirected: boolean): Response {
  const { head, reader, iterator } = hop;
  const encoder = new TextEncoder();
  const nullBody = NULL_BODY_STATUSES.has(head.status);
  if (nullBody) void iterator.return?.();
  const stream = nullBody
    ? null
    : new ReadableStream<Uint8Array>({
        async pull(controller) {
          try {
            const next = await iterator.next();
            if (next.done) {
              if (reader.endedBy() === "marker") controller.close();
              else controller.error(new TypeError(`proxyFetch: ${reader.failure() ?? "the stream ended early"}`));
              return;
            }
            if (typeof next.value === "string") controller.enqueue(binary ? fromBase64(next.value) : encoder.encode(next.value));
          } catch (e) {
            controller.error(e);
          }
        },
        async cancel() {
          await iterator.return?.();
        },
      });
  const status = head.status >= 200 && head.status <= 599 ? head.status : 502;
  const res = new Response(stream, { status, headers: headsOf(head) });
  Object.defineProperty(res, "url", { value: url });
  Object.defineProperty(res, "redirected", { value: redirected });
  return res;
}

function originOf(url: string): string {
  try {
    return new URL(url).origin;
  } catch {
    return "";
  }
}

/** A fetch whose every hop is an egress of `kind`. */
export function proxyFetchFor(kind: EgressKind): ProxyFetch {
  return async (input, init = {}) => {
    const req = input instanceof Request ? input : null;
    let url = req ? req.url : String(input);
    let method = (init.method ?? req?.method ?? "GET").toUpperCase();
    let headers = headerRecord(init.headers ?? req?.headers);
    let body = await bodyOf(init.body ?? null);
    const binary = init.binary === true;
    for (let hops = 0; ; hops++) {
      checkHop(url, kind);
      // The page may connect only to its own origins: without the desktop
      // runtime there is no way out, and no relay stands in for one.
      if (!isShell()) throw new TypeError("This request needs the Halm desktop app — nothing was sent.");
      const hop = await openHop(method, url, headers, body, init, binary);
      const { status } = hop.head;
      const location = headsOf(hop.head).get("location");
      if (!REDIRECT_STATUSES.has(status) || !location || init.redirect === "manual") {
        return responseOf(hop, binary, url, hops > 0);
      }
      await hop.iterator.return?.();
      if (init.redirect === "error") throw new TypeError("proxyFetch: redirect refused (redirect mode is error)");
      if (hops + 1 > MAX_REDIRECTS) throw new TypeError(`proxyFetch: more than ${MAX_REDIRECTS} redirects`);
      let next: string;
      try {
        next = new URL(location, url).toString();
      } catch {
        throw new TypeError(`proxyFetch: unusable redirect location`);
      }
      if (!/^https?:$/.test(new URL(next).protocol)) throw new TypeError("proxyFetch: redirect to a scheme other than http(s)");
      if (status === 303 ? method !== "HEAD" : (status === 301 || status === 302) && method === "POST") {
        method = "GET";
        body = {};
        for (const k of ["content-type", "content-length", "content-encoding", "content-language", "content-location"]) delete headers[k];
      }
      if (originOf(next) !== originOf(url)) {
        headers = { ...headers };
        for (const k of CREDENTIAL_HEADERS) delete headers[k];
      }
      url = next;
    }
  };
}
