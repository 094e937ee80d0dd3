// Normalisation writes every region's id into its start tag, so agents can
// address parts by anchor; the acceptance checks keep a cut or broken payload
// from replacing a good document.

import { sha256 } from "@noble/hashes/sha2";
import { bytesToHex } from "@noble/hashes/utils";

import { parseHtml, scanHtml, VOID, type HtmlElement } from "../scan";
import { detectRegions, type Candidate, type RegionKind } from "./detect";
import { assignIds, type Assignment, type MatcherOptions, type RegionMap, type RegionRecord } from "./match";

export const REGIONS_VERSION = 1;
export const EMPTY_ARTIFACT_REGIONS: RegionMap = Object.freeze({ version: REGIONS_VERSION, records: [], retired: [] }) as RegionMap;

const encoder = new TextEncoder();
export function sha256Hex(text: string): string {
  return bytesToHex(sha256(encoder.encode(text)));
}

function escId(id: string): string {
  return id.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");
}

interface Write {
  at: number;
  end: number; // replaced range [at, end)
  text: string;
}

function writeFor(el: HtmlElement, id: string, html: string): Write | null {
  const tag = el.startTag!;
  const existing = el.attrs.find((a) => a.name === "data-artifact-region");
  if (existing) {
    if (existing.value === id) return null;
    return { at: existing.start, end: existing.end, text: `data-artifact-region="${escId(id)}"` };
  }
  const nameEnd = tag.start + 1 + el.name.length;
  void html;
  return { at: nameEnd, end: nameEnd, text: ` data-artifact-region="${escId(id)}"` };
}

function applyWrites(html: string, writes: Write[]): string {
  const sorted = [...writes].sort((a, b) => a.at - b.at);
  for (let i = 1; i < sorted.length; i++) if (sorted[i].at < sorted[i - 1].end) throw new Error("overlapping region id writes");
  let out = "";
  let at = 0;
  for (const w of sorted) {
    out += html.slice(at, w.at) + w.text;
    at = w.end;
  }
  return out + html.slice(at);
}

function mapper(writes: Write[]): (o: number) => number {
  const sorted = [...writes].sort((a, b) => a.at - b.at);
  return (o) => {
    let d = 0;
    for (const w of sorted) {
      if (w.at >= o) break;
      d += w.text.length - (w.end - w.at);
    }
    return o + d;
  };
}

export interface PassResult {
  html: string;
  records: RegionRecord[];
  retired: string[];
  assignments: Assignment[];
  written: number;
  spans: { id: string; start: number; end: number }[];
  unaddressable: { kind: RegionKind; label: string; reason: string }[];
}

function pass(html: string, prior: RegionMap, opts: { truncated?: boolean; matcher?: MatcherOptions }): PassResult {
  const root = parseHtml(html);
  const det = detectRegions(root, { truncated: opts.truncated, textLength: html.length });
  const cands: Candidate[] = det.candidates;
  const digests = cands.map((c) => sha256Hex(html.slice(c.start, c.end)));
  const { assignments, retired } = assignIds(
    cands.map((c) => c.signature),
    prior,
    opts.matcher,
    digests,
  );
  const writes: Write[] = [];
  cands.forEach((c, i) => {
    const w = writeFor(c.el, assignments[i].id, html);
    if (w) writes.push(w);
  });
  const out = writes.length ? applyWrites(html, writes) : html;
  const map = mapper(writes);
  const spans = cands.map((c, i) => ({ id: assignments[i].id, start: map(c.start), end: map(c.end) }));
  const records = cands.map((c, i) => ({
    id: assignments[i].id,
    kind: c.kind,
    digest: writes.length ? sha256Hex(out.slice(spans[i].start, spans[i].end)) : digests[i],
    signature: c.signature,
  }));
  return { html: out, records, retired, assignments, written: writes.length, spans, unaddressable: det.unaddressable };
}

export interface Normalized {
  html: string;
  digest: string;
  regions: RegionMap;
  written: number;
  passes: number;
  converged: boolean;
  assigned: Assignment[];
  spans: { id: string; start: number; end: number }[];
  unaddressable: { kind: RegionKind; label: string; reason: string }[];
  truncated: boolean;
}

/** A stored map of any version, read as records and retired ids. */
export function readRegionMap(v: unknown): RegionMap {
  if (!v || typeof v !== "object") return EMPTY_ARTIFACT_REGIONS;
  const m = v as Partial<RegionMap>;
  return {
    version: typeof m.version === "number" ? m.version : 0,
    records: Array.isArray(m.records) ? m.records.filter((r) => r && typeof r.id === "string" && r.signature) : [],
    retired: Array.isArray(m.retired) ? m.retired.filter((r): r is string => typeof r === "string") : [],
  };
}

export function normalizeArtifact(html: string, opts: { prior?: RegionMap; truncated?: boolean; matcher?: MatcherOptions } = {}): Normalized {
  const prior = opts.prior ?? EMPTY_ARTIFACT_REGIONS;
  const p1 = pass(html, prior, opts);
  let final = p1;
  let passes = 1;
  let converged = true;
  if (p1.written > 0) {
    const p2 = pass(p1.html, { version: REGIONS_VERSION, records: p1.records, retired: p1.retired }, opts);
    passes = 2;
    converged = p2.written === 0 && p2.records.length === p1.records.length && p2.records.every((r, i) => r.id === p1.records[i].id);
    final = converged ? { ...p2, assignments: p1.assignments, retired: p1.retired } : p2;
  }
  return {
    html: final.html,
    digest: sha256Hex(final.html),
    regions: { version: REGIONS_VERSION, records: final.records, retired: final.retired },
    written: p1.written,
    passes,
    converged,
    assigned: p1.assignments,
    spans: final.spans,
    unaddressable: final.unaddressable,
    truncated: !!opts.truncated,
  };
}

export type ContentVerdict = "empty" | "unterminated" | "no-doctype" | "intact";

export function contentVerdict(html: string): ContentVerdict {
  const t = html.trim();
  if (!t) return "empty";
  if (!/<\/html\s*>$/i.test(t)) return "unterminated";
  if (!/^(?:<!--[\s\S]*?-->\s*)*<!doctype\s/i.test(t)) return "no-doctype";
  return "intact";
}

/** Whether a streamed document looks closed: it ends with the html end tag. */
export function looksClosed(html: string): boolean {
  return /<\/html\s*>\s*$/i.test(html);
}

/** Closes what a cut document left open: a half-written tag is dropped, open elements are ended. */
export function autoClose(html: string): string {
  let text = html;
  const lt = text.lastIndexOf("<");
  if (lt > text.lastIndexOf(">")) text = text.slice(0, lt);
  const open: string[] = [];
  const tokens = scanHtml(text);
  for (const t of tokens) {
    if (t.type === "start") {
      if (VOID.has(t.name) || t.selfClosing) continue;
      open.push(t.name);
    } else if (t.type === "end") {
      const k = open.lastIndexOf(t.name);
      if (k >= 0) open.length = k;
    }
  }
  const lastTok = tokens[tokens.length - 1];
  if (lastTok && lastTok.type === "other" && text.startsWith("<!--", lastTok.start) && !text.endsWith("-->")) text += "-->";
  for (let k = open.length - 1; k >= 0; k--) {
    const n = open[k];
    if (n === "p" || n === "li" || n === "td" || n === "th" || n === "tr" || n === "option" || n === "dt" || n === "dd") continue;
    text += `</${n}>`;
  }
  if (!/<\/html\s*>\s*$/i.test(text)) text += "</html>";
  return text;
}

export const INCOMPLETE_BANNER =
  '<div data-halm-incomplete style="position:fixed;top:0;left:0;right:0;z-index:2147483647;background:#b00020;color:#fff;font:600 14px/1.4 system-ui,sans-serif;padding:8px 12px">⚠️ Incomplete — the render couldn\'t be fully parsed; showing the partial. Re-run the prompt to retry.</div>';

function insertBanner(html: string): string {
  if (html.includes("data-halm-incomplete")) return html;
  const tokens = scanHtml(html);
  const body = tokens.find((t) => t.type === "start" && t.name === "body");
  if (body) return html.slice(0, body.end) + INCOMPLETE_BANNER + html.slice(body.end);
  const headEnd = tokens.find((t) => t.type === "end" && t.name === "head");
  if (headEnd) return html.slice(0, headEnd.end) + INCOMPLETE_BANNER + html.slice(headEnd.end);
  return INCOMPLETE_BANNER + html;
}

export interface CreateResult {
  ok: boolean;
  outcome: "committed" | "salvaged-partial" | "refused";
  normalized?: Normalized;
  reason: string;
}

export function normalizeForCreate(html: string, opts: { salvage?: boolean; label?: boolean; cut?: boolean } = {}): CreateResult {
  if (!html || html.trim() === "") return { ok: false, outcome: "refused", reason: "the generation produced no bytes" };
  if (!opts.cut && looksClosed(html) && contentVerdict(html) === "intact") {
    const n = normalizeArtifact(html);
    if (!n.converged) return { ok: false, outcome: "refused", reason: "region ids did not settle on this document" };
    return { ok: true, outcome: "committed", normalized: n, reason: "complete document" };
  }
  if (opts.salvage === false) return { ok: false, outcome: "refused", reason: "the document is incomplete" };
  let partial = looksClosed(html) ? html : autoClose(html);
  if (opts.label !== false) partial = insertBanner(partial);
  const n = normalizeArtifact(partial, { truncated: true });
  return { ok: true, outcome: "salvaged-partial", normalized: n, reason: "the stream was cut; committing a labelled partial" };
}

export interface WriteResult {
  ok: boolean;
  normalized?: Normalized;
  refusal?: "digest-mismatch" | "empty" | "unterminated" | "no-doctype" | "cut" | "unstable-ids";
  reason: string;
}

export function normalizeForWrite(html: string, opts: { expectedBaseDigest?: string; baseHtml?: string; prior?: RegionMap; cut?: boolean } = {}): WriteResult {
  if (opts.expectedBaseDigest !== undefined) {
    const found = opts.baseHtml !== undefined ? sha256Hex(opts.baseHtml) : undefined;
    if (found !== opts.expectedBaseDigest)
      return {
        ok: false,
        refusal: "digest-mismatch",
        reason: `the document has changed since this edit was prepared (expected ${opts.expectedBaseDigest.slice(0, 12)}…, found ${found ? found.slice(0, 12) : "<none>"}…)`,
      };
  }
  const v = contentVerdict(html);
  if (v === "empty") return { ok: false, refusal: "empty", reason: "the payload is empty; the prior version stands" };
  if (v === "unterminated") return { ok: false, refusal: "unterminated", reason: "the payload never reaches </html> — it was cut; the prior version stands" };
  if (v === "no-doctype" && !(opts.baseHtml !== undefined && contentVerdict(opts.baseHtml) === "no-doctype"))
    return { ok: false, refusal: "no-doctype", reason: "the payload declares no doctype; the prior version stands" };
  if (opts.cut) return { ok: false, refusal: "cut", reason: "the generation was cut short, so this edit would replace the document with a partial one; the prior version stands" };
  const n = normalizeArtifact(html, { prior: opts.prior });
  if (!n.converged) return { ok: false, refusal: "unstable-ids", reason: "region ids did not settle on this document; the prior version stands" };
  return { ok: true, normalized: n, reason: "" };
}

export interface ReadRegions {
  regions: RegionMap;
  digest: string;
  html: string;
  normalized: Normalized;
  verdict: "derived" | "fresh" | "stale";
  detail: string;
}

const h12 = (s: string | undefined) => (s ?? "").slice(0, 12);

function firstDifference(content: { html: string; digest?: unknown; regions?: unknown }, n: Normalized): string | null {
  const stored = content.regions as Partial<RegionMap> | undefined;
  if (!stored || typeof stored !== "object") return "no cache";
  if (content.digest !== n.digest) return `envelope digest ${h12(String(content.digest ?? ""))}… != ${h12(n.digest)}…`;
  if (content.html !== n.html) {
    const missing = n.regions.records.map((r) => r.id).filter((id) => !content.html.includes(`data-artifact-region="${id}"`));
    return missing.length
      ? `the stored document does not carry ${missing.length} region attribute(s): ${missing.slice(0, 3).join(", ")}`
      : "the stored document is not the normalized form";
  }
  const m = readRegionMap(stored);
  if (m.version !== REGIONS_VERSION) return `regions version ${m.version} != ${REGIONS_VERSION}`;
  if (m.records.length !== n.regions.records.length) return `${m.records.length} cached region(s) != ${n.regions.records.length} derived`;
  for (let i = 0; i < m.records.length; i++) {
    const a = m.records[i];
    const b = n.regions.records[i];
    if (a.id !== b.id) return `region ${i}: id "${a.id}" != "${b.id}"`;
    if (a.kind !== b.kind) return `region "${a.id}": kind ${a.kind} != ${b.kind}`;
    if (a.digest !== b.digest) return `region "${a.id}": digest ${h12(a.digest)}… != ${h12(b.digest)}…`;
    if (JSON.stringify(a.signature) !== JSON.stringify(b.signature)) return `region "${a.id}": signature`;
  }
  if (JSON.stringify(m.retired) !== JSON.stringify(n.regions.retired)) return `retired [${m.retired.join(", ")}] != [${n.regions.retired.join(", ")}]`;
  return null;
}

export function readArtifactRegions(content: { html: string; digest?: unknown; regions?: unknown }): ReadRegions {
  const hasMap = !!content.regions && typeof content.regions === "object";
  const n = normalizeArtifact(content.html ?? "", { prior: hasMap ? readRegionMap(content.regions) : undefined });
  const base = { regions: n.regions, digest: n.digest, html: n.html, normalized: n };
  if (!hasMap) return { ...base, verdict: "derived", detail: "no cache" };
  const diff = firstDifference(content, n);
  return diff ? { ...base, verdict: "stale", detail: diff } : { ...base, verdict: "fresh", detail: "" };
}

export function regionById(map: RegionMap, id: string): RegionRecord | undefined {
  return map.records.find((r) => r.id === id);
}

