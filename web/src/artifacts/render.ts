// The artifact render pipeline: the fence notice about parts that cannot
// load, the support the frame needs (reporter, rescue style, runtime
// libraries, media), the seal, and the render registry that turns the
// reporter's messages into a status and a verdict an agent can read.

import { isValidPublicHost } from "./hosts";
import { DROPPED, RUNTIMES, loadRuntime, loadedRuntime } from "./runtimes";
import { artifactPolicy, seal, sealPolicy } from "./seal";
import type { SealedDocument } from "./sealedFrame";
import { parseHtml, scanHtml, attrOf, type HtmlElement, type Token } from "./scan";
import { composeSite, type SiteFiles } from "./site";

export const MEDIA_REF = /halm-media:([0-9a-f]{64})/g;

export type MediaResolver = (hash: string) => string | undefined;

// ---- What a document references ----

function supportIdOf(id: string | undefined): boolean {
  return !!id && (id.startsWith("halm-runtime-") || id.startsWith("halm-capture-"));
}

/** The text without inlined runtime and capture scripts, whose bodies mention hosts of their own. */
export function withoutInlinedScripts(html: string): string {
  const tokens = scanHtml(html);
  let out = "";
  let at = 0;
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    if (t.type !== "start" || t.name !== "script" || !supportIdOf(attrOf(t, "id"))) continue;
    let j = i + 1;
    while (j < tokens.length && !(tokens[j].type === "end" && (tokens[j] as { name: string }).name === "script")) j++;
    const end = j < tokens.length ? tokens[j].end : html.length;
    out += html.slice(at, t.start);
    at = end;
    i = j;
  }
  return out + html.slice(at);
}

const URL_HOST = /\bhttps?:\/\/([a-z0-9.-]+)(?::\d+)?(\/schema\/)?/gi;

/**
 * Hosts of every http(s) URL in the text, lower-cased, sorted, unique. A
 * Vega or Vega-Lite "$schema" URL names a format and is never fetched, so it
 * does not count as a reference to its host.
 */
export function referencedHosts(html: string): string[] {
  const text = withoutInlinedScripts(html);
  const hosts = new Set<string>();
  for (const m of text.matchAll(URL_HOST)) {
    const host = m[1].toLowerCase();
    if (host === "vega.github.io" && m[2]) continue;
    hosts.add(host);
  }
  return [...hosts].sort();
}

interface LoadTag {
  url: string;
  host: string | null;
}

function loadTags(tokens: Token[]): LoadTag[] {
  const out: LoadTag[] = [];
  for (const t of tokens) {
    if (t.type !== "start" || (t.name !== "script" && t.name !== "link")) continue;
    if (supportIdOf(attrOf(t, "id"))) continue;
    const url = attrOf(t, t.name === "script" ? "src" : "href");
    if (!url) continue;
    let host: string | null = null;
    try {
      const u = new URL(url);
      if (u.protocol === "http:" || u.protocol === "https:") host = u.hostname.toLowerCase();
    } catch {
      // a relative reference
    }
    out.push({ url, host });
  }
  return out;
}

function fileOf(url: string): string {
  return url.split(/[?#]/)[0];
}

/** Runtime libraries the document uses, in table order. */
export function usedRuntimes(html: string): string[] {
  const text = withoutInlinedScripts(html);
  const tags = loadTags(scanHtml(text));
  return RUNTIMES.filter((r) => r.usage.some((re) => re.test(text)) || tags.some((t) => r.file.test(fileOf(t.url)))).map((r) => r.id);
}

// ---- The fence notice ----

export interface FenceFindings {
  dropped: { name: string; why: string; instead: string; hosts: string[] }[];
  grantable: string[];
  ungrantable: string[];
}

/** What the fence stops in this document, given the hosts the user allowed. */
export function fenceFindings(html: string, allowedDomains: readonly string[]): FenceFindings {
  const allowed = new Set(allowedDomains.map((h) => h.trim().toLowerCase()));
  const text = withoutInlinedScripts(html);
  const tags = loadTags(scanHtml(text));
  const runtimeHosts = new Set<string>();
  const droppedHosts = new Set<string>();
  const dropped: FenceFindings["dropped"] = [];
  for (const t of tags) if (t.host && RUNTIMES.some((r) => r.file.test(fileOf(t.url)))) runtimeHosts.add(t.host);
  for (const lib of DROPPED) {
    const libTags = tags.filter((t) => lib.file.test(fileOf(t.url)));
    const hosts = [...new Set(libTags.map((t) => t.host).filter((h): h is string => !!h))].sort();
    for (const h of hosts) droppedHosts.add(h);
    const used = libTags.length > 0 || lib.usage.some((re) => re.test(text));
    if (!used) continue;
    if (hosts.length > 0 && hosts.every((h) => allowed.has(h))) continue;
    dropped.push({ name: lib.name, why: lib.why, instead: lib.instead, hosts });
  }
  const grantable: string[] = [];
  const ungrantable: string[] = [];
  for (const h of referencedHosts(html)) {
    if (allowed.has(h) || runtimeHosts.has(h) || droppedHosts.has(h)) continue;
    (isValidPublicHost(h) ? grantable : ungrantable).push(h);
  }
  return { dropped, grantable, ungrantable };
}

function escapeText(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

function hostList(hosts: readonly string[]): string {
  const codes = hosts.map((h) => `<code>${escapeText(h)}</code>`);
  if (codes.length <= 1) return codes.join("");
  return `${codes.slice(0, -1).join(", ")} and ${codes[codes.length - 1]}`;
}

const NOTICE_STYLE =
  "font:13px/1.45 system-ui,sans-serif;background:#fff8e6;color:#5a4300;border-bottom:1px solid #e8cf8a;padding:8px 12px;margin:0";

/** The notice element, or null when nothing is blocked. */
export function fenceNotice(findings: FenceFindings, opts: { preFence: boolean; compact: boolean }): string | null {
  const { dropped, grantable, ungrantable } = findings;
  if (dropped.length === 0 && grantable.length === 0 && ungrantable.length === 0) return null;
  if (opts.compact) {
    const line = opts.preFence ? "Made before sandboxing — some parts cannot load." : "Some network requests are blocked in the sandbox.";
    return `<div id="halm-fence-notice" role="status" style="${NOTICE_STYLE}">${line}</div>`;
  }
  const title = opts.preFence
    ? "This artifact was made before Halm started sandboxing artifacts, so parts of it cannot load any more."
    : "Parts of this artifact cannot load inside the sandbox.";
  const items: string[] = [];
  for (const d of dropped) {
    const allow = d.hosts.length > 0 ? ` To load it from the web anyway, allow ${hostList(d.hosts)} from the <b>Network</b> chip.` : ` Instead, ${d.instead}.`;
    items.push(`${escapeText(d.name)} is no longer shipped with Halm — ${escapeText(d.why)}.${allow}`);
  }
  if (grantable.length > 0) {
    const them = grantable.length === 1 ? "it" : "them";
    items.push(
      opts.preFence
        ? `Requests to ${hostList(grantable)} are blocked. Allow ${them} from the <b>Network</b> chip in the artifact header to let this artifact load ${them}.`
        : `Requests to ${hostList(grantable)} are blocked: an artifact renders with no network, and these addresses were chosen while it was written. Allow ${them} from the <b>Network</b> chip if you trust ${them}.`,
    );
  }
  if (ungrantable.length > 0)
    items.push(`Requests to ${hostList(ungrantable)} are blocked and <b>cannot be allowed</b> — an artifact is never given access to this machine or your local network.`);
  return `<div id="halm-fence-notice" role="status" style="${NOTICE_STYLE}"><strong>${title}</strong><ul style="margin:4px 0 0 18px;padding:0">${items.map((i) => `<li>${i}</li>`).join("")}</ul></div>`;
}

// ---- Support injection ----

export const RESCUE_STYLE = [
  ":where(html, body) { min-height: 100%; }",
  ":where(canvas, svg) { max-width: 100%; }",
  ":where(canvas:not([width]):not([height])) { display: block; height: 100%; }",
  ":where(*:has(> canvas:not([width]):not([height]))) { height: 60vh; }",
].join("\n");

function idsIn(tokens: Token[]): Set<string> {
  const ids = new Set<string>();
  for (const t of tokens) if (t.type === "start") {
    const id = attrOf(t, "id");
    if (id) ids.add(id);
  }
  return ids;
}

/** Where support goes: after the head start tag, else a new head after the html start tag, else after the body start tag, else in front. */
function supportPlace(tokens: Token[]): { at: number; wrapHead: boolean } {
  const find = (name: string) => tokens.find((t) => t.type === "start" && t.name === name);
  const head = find("head");
  if (head) return { at: head.end, wrapHead: false };
  const html = find("html");
  if (html) return { at: html.end, wrapHead: true };
  const body = find("body");
  if (body) return { at: body.end, wrapHead: false };
  return { at: 0, wrapHead: false };
}

export function resolveMediaRefs(html: string, resolve: MediaResolver | undefined, unresolved?: Set<string>): string {
  if (!resolve) return html;
  return html.replace(MEDIA_REF, (m, hash: string) => {
    const url = resolve(hash);
    if (url) return url;
    unresolved?.add(hash);
    return m;
  });
}

export interface SupportOptions {
  renderToken?: string | null;
  mediaResolver?: MediaResolver;
  /** Reporter script (frames only; never in exported files). */
  reporter?: boolean;
}

function runtimeScripts(ids: Set<string>, html: string): string {
  let out = "";
  for (const lib of usedRuntimes(html)) {
    const files = loadedRuntime(lib);
    if (!files) continue;
    files.forEach((src, k) => {
      const id = files.length > 1 ? `halm-runtime-${lib}-${k + 1}` : `halm-runtime-${lib}`;
      if (!ids.has(id)) out += `<script id="${id}">${src}</script>`;
    });
  }
  return out;
}

/** Adds what the frame needs and is not there yet. Runtime libraries must have been loaded (`loadRuntimesFor`). */
export function injectRenderSupport(html: string, opts: SupportOptions = {}): string {
  const tokens = scanHtml(html);
  const ids = idsIn(tokens);
  let support = "";
  if (opts.reporter !== false && !ids.has("halm-iframe-reporter"))
    support += `<script id="halm-iframe-reporter">${iframeReporterSource(opts.renderToken ?? "")}</script>`;
  if (!ids.has("halm-render-rescue")) support += `<style id="halm-render-rescue">${RESCUE_STYLE}</style>`;
  support += runtimeScripts(ids, html);
  const place = supportPlace(tokens);
  const block = place.wrapHead ? `<head>${support}</head>` : support;
  const withSupport = html.slice(0, place.at) + block + html.slice(place.at);
  return resolveMediaRefs(withSupport, opts.mediaResolver);
}

/** Loads the runtime libraries a document uses; answers the ids that failed to load. */
export async function loadRuntimesFor(html: string): Promise<string[]> {
  const failed: string[] = [];
  await Promise.all(
    usedRuntimes(html).map((id) =>
      loadRuntime(id).catch(() => {
        failed.push(id);
      }),
    ),
  );
  return failed;
}

/** For files written to disk: the rescue style and the runtime libraries, no reporter. */
export async function inlineRuntimesForExport(html: string): Promise<string> {
  await loadRuntimesFor(html);
  return injectRenderSupport(html, { reporter: false });
}

const HOST_SUPPORT = (id: string) => id.startsWith("halm-runtime-") || id === "halm-iframe-reporter" || id === "halm-render-rescue" || id === "halm-fence-notice";

/** Removes every support element, so stored HTML never carries them. */
export function stripHostSupport(html: string): string {
  const root = parseHtml(html);
  const spans: [number, number][] = [];
  const walk = (el: HtmlElement) => {
    for (const c of el.children) {
      if (c.kind !== "element") continue;
      const id = attrOf(c, "id");
      if (c.startTag && id && HOST_SUPPORT(id)) spans.push([c.start, c.end]);
      else walk(c);
    }
  };
  walk(root);
  let out = html;
  for (const [s, e] of spans.sort((a, b) => b[0] - a[0])) out = out.slice(0, s) + out.slice(e);
  return out;
}

/** Inserts the notice right after the body start tag, unless one is there. */
function insertNotice(html: string, notice: string): string {
  const tokens = scanHtml(html);
  if (idsIn(tokens).has("halm-fence-notice")) return html;
  const body = tokens.find((t) => t.type === "start" && t.name === "body");
  if (body) return html.slice(0, body.end) + notice + html.slice(body.end);
  const headEnd = tokens.find((t) => t.type === "end" && t.name === "head");
  if (headEnd) return `${html.slice(0, headEnd.end)}<body>${notice}${html.slice(headEnd.end)}`;
  const htmlStart = tokens.find((t) => t.type === "start" && t.name === "html");
  if (htmlStart) return `${html.slice(0, htmlStart.end)}<body>${notice}${html.slice(htmlStart.end)}`;
  return notice + html;
}

export interface RenderOptions {
  page?: string;
  entryName?: string;
  noticeCompact?: boolean;
}

export interface RenderInput {
  html: string;
  origin?: string;
  allowedDomains?: readonly string[];
  renderToken?: string | null;
  mediaResolver?: MediaResolver;
  preFence?: boolean;
  files?: SiteFiles;
  options?: RenderOptions;
}

/** The document to show, composed, with its notice and support, before sealing. */
export function renderDocument(input: RenderInput): string {
  const allowed = input.allowedDomains ?? [];
  let doc = input.html;
  if (input.files && Object.keys(input.files).length > 0) {
    doc = composeSite(input.html, input.files, { page: input.options?.page, entryName: input.options?.entryName }).html;
  }
  const notice = fenceNotice(fenceFindings(doc, allowed), { preFence: !!input.preFence, compact: !!input.options?.noticeCompact });
  if (notice) doc = insertNotice(doc, notice);
  return injectRenderSupport(doc, { renderToken: input.renderToken ?? null, mediaResolver: input.mediaResolver });
}

/** What `mountSealedFrame` takes for an artifact; loads the runtime libraries it uses first. */
export async function renderSealed(input: RenderInput): Promise<SealedDocument> {
  await loadRuntimesFor(input.html);
  const policy = artifactPolicy(input.allowedDomains ?? []);
  return { html: seal(renderDocument(input), policy), policy: sealPolicy(policy), sandbox: "allow-scripts" };
}

// ---- The reporter inside the frame ----

/** The script that reports the frame's life to the page. Messages carry the render token and a sequence number. */
export function iframeReporterSource(renderToken: string): string {
  return `(function(){
var T=${JSON.stringify(renderToken)},seq=0;
function cut(s,n){s=String(s==null?"":s);return s.length>n?s.slice(0,n):s}
function post(stage,extra){var m={_halm_iframe:true,renderToken:T,renderSeq:seq++,stage:stage};for(var k in extra)m[k]=extra[k];
try{parent.postMessage(m,"*")}catch(e){}try{if(top!==parent)top.postMessage(m,"*")}catch(e){}}
post("iframe-load-start",{});
addEventListener("error",function(e){if(!(e instanceof ErrorEvent))return;post("error",{message:cut(e.message,500),filename:cut(e.filename,200),lineno:e.lineno||0,colno:e.colno||0})},true);
addEventListener("unhandledrejection",function(e){var r=e.reason;post("unhandledrejection",{message:cut(r&&r.message?r.message:r,500)})});
document.addEventListener("securitypolicyviolation",function(e){post("csp-violation",{directive:e.effectiveDirective||e.violatedDirective||"",blockedURI:e.blockedURI||"",source:cut(e.sourceFile,200),lineno:e.lineNumber||0})});
document.addEventListener("click",function(e){var a=e.target&&e.target.closest?e.target.closest("a[href]"):null;if(!a)return;var h=a.getAttribute("href")||"";if(h.indexOf("halm-page:")!==0)return;e.preventDefault();post("navigate",{path:h.slice(10)})},true);
function height(){var b=document.body;return b?Math.max(b.scrollHeight,b.offsetHeight):0}
addEventListener("load",function(){var b=document.body,cs=document.getElementsByTagName("canvas"),z=0;
for(var i=0;i<cs.length;i++){var r=cs[i].getBoundingClientRect();if(!r.width||!r.height)z++}
post("iframe-load-complete",{bodyChildren:b?b.children.length:0,canvases:cs.length,zeroSizedCanvases:z,docHeight:height()});
setTimeout(function(){post("iframe-height",{docHeight:height()})},650)});
})();`;
}

export interface IframeDiagnostic {
  _halm_iframe: true;
  stage: string;
  renderToken?: string;
  renderSeq?: number;
  [k: string]: unknown;
}

export function isIframeDiagnostic(v: unknown): v is IframeDiagnostic {
  return !!v && typeof v === "object" && (v as { _halm_iframe?: unknown })._halm_iframe === true && typeof (v as { stage?: unknown }).stage === "string";
}

// ---- The render registry ----

export type RenderStatus = "not-rendered" | "pending" | "errored" | "blank" | "painted";

export interface RenderIssue {
  stage: string;
  message: string;
  detail: string;
  at: number;
}

export interface RenderRecord {
  token: string;
  artifactId: string;
  ordinal: number;
  startedAt: number;
  completedAt: number | null;
  bodyChildren: number;
  canvases: number;
  zeroSizedCanvases: number;
  errors: RenderIssue[];
  blocked: RenderIssue[];
  seen: Set<number>;
}

const MAX_RECORDS = 64;
const SETTLED = (s: RenderStatus) => s !== "pending" && s !== "not-rendered";

let counter = 0;
function randomBase36(n: number): string {
  const bytes = new Uint8Array(n);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => (b % 36).toString(36)).join("");
}

export function newToken(prefix: "r" | "c"): string {
  return `${prefix}${(++counter).toString(36)}${randomBase36(8)}`.replace(/[^a-z0-9]/gi, "");
}

export class RenderRegistry {
  private records: RenderRecord[] = [];
  private ordinal = 0;
  private waiters = new Set<() => void>();
  private mounted = 0;
  constructor(private now: () => number = () => Date.now()) {}

  /** Starts a record for a render of the artifact; answers its token. */
  begin(artifactId: string): string {
    const token = newToken("r");
    this.records.push({
      token,
      artifactId,
      ordinal: ++this.ordinal,
      startedAt: this.now(),
      completedAt: null,
      bodyChildren: 0,
      canvases: 0,
      zeroSizedCanvases: 0,
      errors: [],
      blocked: [],
      seen: new Set(),
    });
    if (this.records.length > MAX_RECORDS) this.records.splice(0, this.records.length - MAX_RECORDS);
    this.notify();
    return token;
  }

  /** The newest ordinal given out (a write remembers it, then asks for renders after it). */
  lastOrdinal(): number {
    return this.ordinal;
  }

  /** Files a reporter message; answers the artifact id it belongs to, or null. */
  file(msg: unknown): string | null {
    if (!isIframeDiagnostic(msg) || typeof msg.renderToken !== "string") return null;
    const rec = this.records.find((r) => r.token === msg.renderToken);
    if (!rec) return null;
    const seq = typeof msg.renderSeq === "number" ? msg.renderSeq : -1;
    if (rec.seen.has(seq)) return rec.artifactId;
    rec.seen.add(seq);
    const at = this.now();
    const text = (v: unknown) => (typeof v === "string" ? v : "");
    const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
    switch (msg.stage) {
      case "iframe-load-complete":
        rec.completedAt = at;
        rec.bodyChildren = num(msg.bodyChildren);
        rec.canvases = num(msg.canvases);
        rec.zeroSizedCanvases = num(msg.zeroSizedCanvases);
        break;
      case "error":
      case "unhandledrejection": {
        const m = text(msg.message).slice(0, 200) || "an unnamed error";
        let detail = text(msg.filename);
        if (rec.errors.length === 0 && num(msg.lineno) > 0) detail = detail ? `${detail} line ${num(msg.lineno)}` : `line ${num(msg.lineno)}`;
        rec.errors.push({ stage: msg.stage, message: m, detail, at });
        break;
      }
      case "csp-violation":
        rec.blocked.push({ stage: msg.stage, message: text(msg.blockedURI) || "a blocked load", detail: text(msg.directive), at });
        break;
      default:
        return rec.artifactId;
    }
    this.notify();
    return rec.artifactId;
  }

  /** The newest record of the artifact after an ordinal. */
  latest(artifactId: string, sinceOrdinal = 0): RenderRecord | undefined {
    for (let i = this.records.length - 1; i >= 0; i--) {
      const r = this.records[i];
      if (r.artifactId === artifactId && r.ordinal > sinceOrdinal) return r;
    }
    return undefined;
  }

  status(artifactId: string, sinceOrdinal = 0): RenderStatus {
    const r = this.latest(artifactId, sinceOrdinal);
    if (!r) return "not-rendered";
    if (r.errors.length > 0) return "errored";
    if (r.completedAt === null) return "pending";
    if (r.bodyChildren === 0) return "blank";
    return "painted";
  }

  /** Frames showing artifacts count themselves here: while any is mounted, waits do not give up early. */
  frameMounted(): () => void {
    this.mounted++;
    let done = false;
    return () => {
      if (!done) {
        done = true;
        this.mounted--;
      }
    };
  }

  /**
   * Resolves with the first settled status, or the status at the time limit.
   * With nothing rendered and no frame mounted it answers at once, unless a
   * render is expected (a page the write just opened mounts its frame soon).
   */
  waitSettled(artifactId: string, sinceOrdinal: number, limitMs: number, opts: { expectRender?: boolean } = {}): Promise<RenderStatus> {
    const now = this.status(artifactId, sinceOrdinal);
    if (SETTLED(now)) return Promise.resolve(now);
    if (now === "not-rendered" && this.mounted === 0 && !opts.expectRender) return Promise.resolve(now);
    return new Promise((resolve) => {
      const check = () => {
        const s = this.status(artifactId, sinceOrdinal);
        if (SETTLED(s)) finish(s);
      };
      const finish = (s: RenderStatus) => {
        clearTimeout(timer);
        this.waiters.delete(check);
        resolve(s);
      };
      const timer = setTimeout(() => finish(this.status(artifactId, sinceOrdinal)), limitMs);
      this.waiters.add(check);
    });
  }

  verdict(artifactId: string, sinceOrdinal = 0): string {
    return verdictText(this.status(artifactId, sinceOrdinal), this.latest(artifactId, sinceOrdinal));
  }

  private notify() {
    for (const w of [...this.waiters]) w();
  }
}

function plural(n: number, one: string, many: string): string {
  return n === 1 ? one : many;
}

export function verdictText(status: RenderStatus, rec: RenderRecord | undefined): string {
  if (status === "not-rendered" || !rec) return "It has not been rendered, so nothing is known about whether it paints.";
  if (status === "pending") return "It started rendering and has not finished — nothing is known yet about whether it paints.";
  const blocked =
    rec.blocked.length > 0
      ? ` ${rec.blocked.length} ${plural(rec.blocked.length, "load was", "loads were")} blocked by the page's security policy: ${rec.blocked
          .slice(0, 5)
          .map((b) => (b.detail ? `${b.message} (${b.detail})` : b.message))
          .join("; ")}${rec.blocked.length > 5 ? ` …and ${rec.blocked.length - 5} more.` : "."}`
      : "";
  if (status === "errored") {
    const errs = rec.errors
      .slice(0, 5)
      .map((e) => `${e.stage === "unhandledrejection" ? "unhandled rejection" : "script error"}: ${e.message}${e.detail ? ` (${e.detail})` : ""}`)
      .join("; ");
    const more = rec.errors.length > 5 ? ` …and ${rec.errors.length - 5} more.` : "";
    const body =
      rec.completedAt === null
        ? " It has not finished loading."
        : rec.bodyChildren === 0
          ? " The body is empty: it PAINTED NOTHING."
          : ` It still shows ${rec.bodyChildren} top-level ${plural(rec.bodyChildren, "element", "elements")} in the body.`;
    return `It rendered, and ${errs}${more}${body}${blocked}`;
  }
  if (status === "blank") return `It rendered and PAINTED NOTHING: the body is empty.${blocked}`;
  const n = rec.bodyChildren;
  const clean = rec.blocked.length === 0 ? ", no errors and nothing blocked" : "";
  return `It painted: ${n} top-level ${plural(n, "element", "elements")} in the body${clean}.${blocked}`;
}

/** The page's one registry: every artifact frame files its reporter's messages here. */
export const renderRegistry = new RenderRegistry();
