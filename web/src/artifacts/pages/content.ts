// The artifact content record of a page of kind "artifact", its versions
// ("takes") and the single-file export.

import { sha256Hex } from "../regions";
import type { RegionMap } from "../regions/match";
import type { SiteFiles } from "../site";
import type { Viewport } from "../capture";
import { inlineRuntimesForExport, MEDIA_REF, stripHostSupport } from "../render";
import { isValidPublicHost } from "../hosts";

export interface Take {
  at: number;
  source: string;
  file?: string;
}

export interface ArtifactContent {
  kind: "html-artifact" | "playground";
  html: string;
  lastRequest?: string;
  origin?: string;
  engine?: { engineVersion: number; fenced: boolean };
  client?: string;
  viewport?: Viewport;
  digest?: string;
  regions?: RegionMap;
  allowedDomains?: string[];
  takes?: Take[];
  fileTakes?: Take[];
  mediaRefs?: Record<string, { mime: string; bytes: number }>;
  files?: SiteFiles;
  entryName?: string;
  plan?: unknown;
  verify?: { verdict: string; detail: string; at: number; runId?: string };
  [k: string]: unknown;
}

export const FENCED_ENGINE = { engineVersion: 1, fenced: true } as const;
export const EXPORT_MARKER = "<!-- halm:artifact -->";
const MAX_TAKES = 5;

export function isArtifactContent(v: unknown): v is ArtifactContent {
  if (!v || typeof v !== "object") return false;
  const c = v as { kind?: unknown; html?: unknown };
  return (c.kind === "html-artifact" || c.kind === "playground") && typeof c.html === "string";
}

export const emptyArtifact = (): ArtifactContent => ({ kind: "html-artifact", html: "", lastRequest: "" });

/** Origin "mcp" (External) only when said so; anything else is the user's. */
export const isExternal = (c: ArtifactContent) => c.origin === "mcp";
/** Made before sandboxing: no engine record. */
export const isPreFence = (c: ArtifactContent) => !c.engine;

function utf8Base64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export function takeSource(text: string): string {
  return `data:text/html;base64,${utf8Base64(text)}`;
}

export function takeText(t: Take): string {
  const b64 = t.source.slice(t.source.indexOf(",") + 1);
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}

const takeKey = (t: Take) => sha256Hex(takeText(t));

function pushTake(list: Take[], take: Take, sameSlot: (t: Take) => boolean): Take[] {
  const key = takeKey(take);
  const front = list.find(sameSlot);
  if (front && takeKey(front) === key) return list;
  return [take, ...list.filter((t) => !(sameSlot(t) && takeKey(t) === key))];
}

/**
 * The versions a store write keeps: the replaced entry document becomes the
 * newest take (unless the newest already holds that text), older takes of the
 * same text go, at most five stay; text files changed, removed or turned
 * into media likewise, per file.
 */
export function withTakes(old: ArtifactContent | null | undefined, next: ArtifactContent, now = Date.now()): ArtifactContent {
  if (!old) return next;
  let takes = [...(next.takes ?? old.takes ?? [])];
  if (old.html && next.html !== old.html) {
    takes = pushTake(takes, { at: now, source: takeSource(old.html) }, () => true);
    takes = takes.slice(0, MAX_TAKES);
  }
  let fileTakes = [...(next.fileTakes ?? old.fileTakes ?? [])];
  for (const [path, f] of Object.entries(old.files ?? {})) {
    if (f.kind !== "text") continue;
    const now2 = next.files?.[path];
    if (now2 && now2.kind === "text" && now2.text === f.text) continue;
    const onlyThisFile = (t: Take) => t.file === path;
    const before = fileTakes.filter(onlyThisFile);
    const after = pushTake(before, { at: now, source: takeSource(f.text), file: path }, () => true);
    if (after !== before) fileTakes = [...after.filter(onlyThisFile), ...fileTakes.filter((t) => !onlyThisFile(t))];
  }
  fileTakes = fileTakes.slice(0, MAX_TAKES);
  const out: ArtifactContent = { ...next };
  if (takes.length) out.takes = takes;
  else delete out.takes;
  if (fileTakes.length) out.fileTakes = fileTakes;
  else delete out.fileTakes;
  return out;
}

/** Allowed hosts as stored: valid public hosts, lower-cased, sorted, unique. */
export function normalizeAllowed(hosts: readonly string[]): string[] {
  return [...new Set(hosts.map((h) => h.trim().toLowerCase()).filter(isValidPublicHost))].sort();
}

/** A file name from a title: lower-case words joined by "-", at most 60 characters. */
export function titleSlug(title: string, fallback: string, max = 60): string {
  const s = title
    .normalize("NFKD")
    .replace(/[\u0300-\u036f]/g, "")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, max)
    .replace(/-+$/g, "");
  return s || fallback;
}

/** Trimmed, white space collapsed, at most 120 characters; "Artifact" when empty. */
export function cleanArtifactTitle(title: string, fallback = "Artifact"): string {
  const t = title.replace(/\s+/g, " ").trim();
  if (!t) return fallback;
  return [...t].length > 120 ? `${[...t].slice(0, 119).join("")}…` : t;
}

export interface ExportBuilt {
  html: string;
  baseName: string;
  skipped: string[];
}

/** The policy meta an exported file carries, so a browser opening it gets no network the app never gave. */
function exportPolicyMeta(allowed: readonly string[]): string {
  const hosts = normalizeAllowed(allowed).map((h) => `https://${h}`);
  const policy = hosts.length
    ? `default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' ${hosts.join(" ")}; style-src 'unsafe-inline' ${hosts.join(" ")}; img-src data: blob: ${hosts.join(" ")}; font-src data: ${hosts.join(" ")}; connect-src ${hosts.join(" ")}; form-action 'none'`
    : "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval'; style-src 'unsafe-inline'; img-src data: blob:; form-action 'none'";
  return `<meta http-equiv="Content-Security-Policy" content="${policy}">`;
}

function insertInHead(html: string, block: string): string {
  const head = /<head\b[^>]*>/i.exec(html);
  if (head) return html.slice(0, head.index + head[0].length) + block + html.slice(head.index + head[0].length);
  const htmlTag = /<html\b[^>]*>/i.exec(html);
  if (htmlTag) return `${html.slice(0, htmlTag.index + htmlTag[0].length)}<head>${block}</head>${html.slice(htmlTag.index + htmlTag[0].length)}`;
  return block + html;
}

/**
 * The single-file export: runtimes inlined, media as data URLs, the export
 * marker first and the policy meta of its allowed hosts in the head.
 */
export async function buildArtifactExport(
  content: ArtifactContent,
  title: string,
  readMedia: (hash: string) => Promise<string | undefined>,
): Promise<ExportBuilt | { error: string }> {
  const source = stripHostSupport(content.html ?? "");
  if (!source.trim()) return { error: "this artifact page has no generated HTML to export yet" };
  let html = await inlineRuntimesForExport(source);
  const skipped: string[] = [];
  const hashes = [...new Set([...html.matchAll(MEDIA_REF)].map((m) => m[1]))];
  const urls = new Map<string, string>();
  for (const h of hashes) {
    const url = await readMedia(h).catch(() => undefined);
    if (url) urls.set(h, url);
    else skipped.push(h);
  }
  html = html.replace(MEDIA_REF, (m, h: string) => urls.get(h) ?? m);
  html = insertInHead(html, exportPolicyMeta(content.allowedDomains ?? []));
  if (!html.startsWith(EXPORT_MARKER)) html = `${EXPORT_MARKER}\n${html}`;
  return { html, baseName: titleSlug(title, "artifact"), skipped };
}

/** The toast for media an export could not resolve, or null. */
export function skippedMediaNotice(skipped: readonly string[]): string | null {
  if (skipped.length === 0) return null;
  const more = skipped.length > 1 ? ` (+${skipped.length - 1} more)` : "";
  return `Exported, but image ${skipped[0].slice(0, 12)} — its bytes are not in this machine's blob store, so it is a broken image in the exported file.${more}`;
}
