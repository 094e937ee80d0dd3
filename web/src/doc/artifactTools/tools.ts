// The artifact tools agents use: read an artifact by outline, search, region
// or literal text; change it by anchored edits or appends; create or rewrite
// it through the generation lane; and read how its last render went. Every
// write is checked and normalised, keeps the prior version as a take, and is
// answered with the render verdict.

import type { ToolEntry, ToolRuntime } from "../../canvas/tools";
import { activeStreamingText } from "../../ai/textModel";
import { getActiveImageAdapter } from "../../ai/images";
import { commitPack, generationOf, useWorkspaceStore, navigateTo, type Verdict } from "../../store/workspaceStore";
import type { RunContext } from "../../agent/runContext";
import type { DocRunHost } from "../tools/env";
import { docRuntimeOf, type RegistryRuntime } from "../tools/runtime";
import { fenceFindings, renderRegistry, stripHostSupport } from "../../artifacts/render";
import { normalizeForCreate, normalizeForWrite, outline, readArtifactRegions, readRegionMap, resolveSelector, searchRegions, sha256Hex, type RegionMap } from "../../artifacts/regions";
import { cleanArtifactTitle, isArtifactContent, withTakes, type ArtifactContent } from "../../artifacts/pages/content";
import { keepArtifactPack, keepArtifactPackThrough, type KeepInput, type KeepResult } from "../../artifacts/pages/keep";
import { topmostOverlayPage } from "../../artifacts/pages/overlays";
import { runLane, type LaneModel } from "./lane";
import { decodeBase64Strict, heldMedia, mediaHash, mimeOfPath } from "../../artifacts/media";
import { unpackSite } from "../../artifacts/siteZip";
import { composeSite, sitePathProblem } from "../../artifacts/site";
import { MEDIA_REF } from "../../artifacts/render";
import { isShell } from "../../core/shell";
import { localFsReadFile, writeMediaBlob } from "../../commands/files";
import { testSeams } from "../../core/testSeams";
import { refused, T } from "./names";
import { applyEdit, readEdit, stripIds } from "./edit";
import { planLines, readPlan, shellDocument, type Plan } from "./plan";

const MAX_CALLS_PER_TURN = 4;

export interface ArtifactToolEnv {
  pages(): { id: string; title: string; canvasType?: string; content: unknown }[];
  current(): string | null;
  /** The artifact page shown in the topmost artifact overlay, if any. */
  overlay(): string | null;
  /** Commits a page's content; inside a run, through the run's landing `ctx`. */
  write(id: string, content: ArtifactContent, runId?: string, ctx?: RunContext): Verdict;
  model(): LaneModel | null;
  /** Keeps a new artifact page; inside a run, its first content lands through `land`. */
  keep(input: KeepInput, runId?: string, land?: (id: string, content: ArtifactContent) => Promise<Verdict | { refused: string }>): KeepResult | Promise<KeepResult>;
  open(id: string): void;
  imageModel(): { generate(prompt: string): Promise<string> } | null;
  /** Whether this build has the media blob store (the desktop app). */
  hasBlobStore(): boolean;
  storeMedia(hash: string, base64: string): Promise<void>;
  /** A granted local file as base64. */
  readLocal(path: string, runId?: string): Promise<string>;
  /** Waits for the render a write caused; answers the verdict text and whether it settled. */
  verdictAfter(id: string, ordinal: number, limitMs: number, expectRender?: boolean): Promise<{ status: string; verdict: string }>;
}

const storeEnv: ArtifactToolEnv = {
  pages: () => {
    const s = useWorkspaceStore.getState();
    return (s.items ?? Object.keys(s.packs)).map((id) => s.packs[id]).filter(Boolean) as { id: string; title: string; canvasType?: string; content: unknown }[];
  },
  current: () => useWorkspaceStore.getState().currentPackId ?? null,
  overlay: topmostOverlayPage,
  write: (id, content, runId, ctx) =>
    ctx ? ctx.land(id, content, { parent: ctx.lastRead(id) ?? "none", lease: ctx.lease }) : commitPack(id, content, "agent-write", { runId }),
  model: () => modelOverride ?? activeStreamingText("intelligent"),
  keep: (input, runId, land) => (land ? keepArtifactPackThrough(input, runId, land) : keepArtifactPack(input, runId)),
  open: navigateTo,
  hasBlobStore: isShell,
  imageModel: () => getActiveImageAdapter()?.adapter ?? null,
  storeMedia: async (hash, base64) => {
    if (!(await writeMediaBlob(hash, base64))) throw new Error("the media store refused the bytes");
  },
  readLocal: (path, runId) => localFsReadFile({ run: runId ?? null, scopeRoots: [] }, path.startsWith("file://") ? path : `file://${path}`, "base64"),
  verdictAfter: async (id, ordinal, limitMs, expectRender) => {
    // A page on screen renders what was just written to it.
    const onScreen = useWorkspaceStore.getState().currentPackId === id;
    const status = await renderRegistry.waitSettled(id, ordinal, limitMs, { expectRender: expectRender || onScreen });
    return { status, verdict: renderRegistry.verdict(id, ordinal) };
  },
};

let env: ArtifactToolEnv = storeEnv;
let modelOverride: LaneModel | null = null;
/** For end-to-end tests: a scripted model in place of the configured one. */
export function _setArtifactToolModel(m: LaneModel | null): void {
  modelOverride = m;
}
/** For tests: the pages, the writer and the model the tools work on. */
function _setArtifactToolEnv(e: ArtifactToolEnv | null): void {
  env = e ?? storeEnv;
}

interface Found {
  id: string;
  title: string;
  content: ArtifactContent;
}

const AMBIENT = /^(current|this)(\s+(pack|page|artifact|doc|document))?$/i;

/**
 * Resolves the `id` argument to an artifact page, or a refusal text. The
 * words "current" and "this" mean the artifact the run is bound to, else the
 * one in the topmost artifact overlay, else the one on screen.
 */
function resolveArtifact(raw: unknown, rt: ToolRuntime = {}): Found | string {
  const ref = typeof raw === "string" ? raw.trim() : "";
  const pages = env.pages();
  let matches: typeof pages;
  if (AMBIENT.test(ref) || ref === "") {
    const bound = runOf(rt)?.binding?.();
    if (bound && bound.kind !== "artifact")
      return refused("resolve", "bound-elsewhere", `This run is bound to "${bound.label}" (${bound.pageId}), a ${bound.kind} page, so "${ref || "current"}" names no artifact. Pass an artifact's id or exact title.`);
    const cur = bound?.pageId ?? env.overlay() ?? env.current();
    matches = pages.filter((p) => p.id === cur);
    if (matches.length === 0) return refused("resolve", "nothing-current", 'No artifact is on screen, so "current" names nothing. Pass an artifact\'s id or exact title.');
  } else {
    matches = pages.filter((p) => p.id === ref);
    if (matches.length === 0) matches = pages.filter((p) => p.title === ref);
    if (matches.length === 0 && /^\d+$/.test(ref)) {
      const n = Number(ref);
      matches = n >= 1 && n <= pages.length ? [pages[n - 1]] : [];
    }
  }
  if (matches.length > 1) return refused("resolve", "ambiguous", `"${ref}" matches ${matches.length} documents: ${matches.map((p) => `${p.id} · ${p.title}`).join("; ")}. Pass one id.`);
  if (matches.length === 0) return refused("resolve", "not-found", `No document matches "${ref}". Pass an artifact's id or exact title.`);
  const p = matches[0];
  if (p.canvasType !== "artifact" || !isArtifactContent(p.content))
    return refused("resolve", "not-artifact", `"${p.title}" (${p.id}) is a ${p.canvasType ?? "doc"} document, not an artifact. The artifact tools only read and write artifacts.`);
  return { id: p.id, title: p.title, content: p.content };
}

/** The run a call belongs to (its reads, binding and landings), none outside a run. */
function runOf(rt: ToolRuntime): DocRunHost | undefined {
  return rt.runId ? docRuntimeOf(rt as RegistryRuntime).doc : undefined;
}

/** Resolves the artifact and records the read with the run: its next write is based on what it saw. */
function readArtifact(raw: unknown, rt: ToolRuntime): Found | string {
  const a = resolveArtifact(raw, rt);
  if (typeof a !== "string") runOf(rt)?.noteRead(a.id, generationOf(a.id));
  return a;
}

/** Writes an artifact page; inside a run through its landing, recorded with the run. */
async function writeArtifact(id: string, content: ArtifactContent, rt: ToolRuntime, what: { tool: string; op: string; args?: unknown; call?: object }): Promise<Verdict | { refused: string }> {
  const run = runOf(rt);
  if (!run) return env.write(id, content, rt.runId);
  const ctx = await run.forWrite(id, what.args ?? null);
  if ("refused" in ctx) return ctx;
  const v = env.write(id, content, rt.runId, ctx);
  if (v === "landed") {
    ctx.record({ pageId: id, tool: what.tool, op: what.op, note: `${what.op} artifact ${id}` });
    run.noteRead(id, generationOf(id));
    noteLanding(rt, id, what.tool, what.call);
  }
  return v;
}

/** Keeps a new artifact page; a run's create lands through the run, binds the run to the page and counts as its read. */
async function createArtifact(input: KeepInput, rt: ToolRuntime, what: { tool: string; args?: unknown }): Promise<KeepResult> {
  const run = runOf(rt);
  if (!run) return env.keep(input, rt.runId);
  const kept = await env.keep(input, rt.runId, async (id, content) => {
    const ctx = await run.forWrite(id, what.args ?? null);
    if ("refused" in ctx) return ctx;
    const v = ctx.land(id, content, { parent: "none", created: true, lease: ctx.lease });
    if (v === "landed") {
      ctx.record({ pageId: id, tool: what.tool, op: "create", note: `create artifact ${id}` });
      noteLanding(rt, id, what.tool);
    }
    return v;
  });
  if (kept.ok) {
    run.noteRead(kept.packId, generationOf(kept.packId));
    run.rebind?.(kept.packId);
  }
  return kept;
}

const verdictOf = (v: Verdict | { refused: string }): string =>
  typeof v === "object" ? v.refused : v === "stale-parent" ? "the artifact changed since this run last read it — read it again" : v;

const head = (a: Found) => `Artifact "${a.title}" (doc ${a.id})`;

// A page kept without its regions (or whose stored map no longer agrees with
// its text) is addressed through the regions derived from its text, so its
// anchors are the ones the next write will store.
function regionsOf(a: Found): { html: string; map: RegionMap } {
  const r = readArtifactRegions(a.content);
  return { html: r.html, map: r.regions };
}

function blockedNote(html: string, allowed: readonly string[]): string {
  const f = fenceFindings(html, allowed);
  const hosts = [...f.grantable, ...f.ungrantable];
  if (hosts.length === 0) return "";
  const shown = hosts.slice(0, 3).join(", ");
  const more = hosts.length > 3 ? `, and ${hosts.length - 3} more` : "";
  return ` NOTE: this document references ${hosts.length} external host(s) (${shown}${more}) that the sandbox BLOCKS, so anything loaded from them will not appear. Embed images with \`artifact_media\` instead; a host can only be unblocked by the user, from the Network chip.`;
}

async function verdictSuffix(id: string, ordinal: number): Promise<string> {
  const { status, verdict } = await env.verdictAfter(id, ordinal, 2000);
  const advice =
    status === "pending" || status === "not-rendered"
      ? ` Call ${T("inspect")} to see how it finished.`
      : status === "blank" || status === "errored"
        ? ` Fix it with ${T("update")} (one region) or ${T("rewrite")} (the whole document).`
        : "";
  return ` ${verdict}${advice}`;
}

/** For sites: the references of the entry page that resolve to no file. */
function siteNote(c: ArtifactContent): string {
  if (!c.files || Object.keys(c.files).length === 0) return "";
  const { unresolved } = composeSite(c.html, c.files, { entryName: c.entryName });
  if (unresolved.length === 0) return "";
  return ` ${unresolved.length} reference(s) resolve to no file: ${unresolved.slice(0, 5).join("; ")}${unresolved.length > 5 ? " …" : ""}.`;
}

/** The common write step: normalise against the base, keep a take, land it. */
async function land(a: Found, html: string, rt: ToolRuntime, opts: { baseDigest?: string; request?: string; tool: string; args?: unknown; call?: object }): Promise<{ ok: true; content: ArtifactContent; ordinal: number; note: string } | { ok: false; text: string }> {
  const now = resolveArtifact(a.id);
  if (typeof now === "string") return { ok: false, text: refused("commit", "not-artifact", `Document ${a.id} is not an artifact, so there is nothing to write to.`) };
  if (now.content.html !== a.content.html) return { ok: false, text: refused("commit", "drift", "The artifact changed while this edit was prepared, so nothing was written. Read it again and retry.") };
  const w = normalizeForWrite(html, { expectedBaseDigest: opts.baseDigest, baseHtml: a.content.html, prior: readRegionMap(a.content.regions) });
  if (!w.ok || !w.normalized) return { ok: false, text: refused("commit", "normalize", w.reason.charAt(0).toUpperCase() + w.reason.slice(1)) };
  // Pictures the new text places are stored before the text that points at them.
  const had = new Set([...a.content.html.matchAll(MEDIA_REF)].map((m) => m[1]));
  const added = [...new Set([...w.normalized.html.matchAll(MEDIA_REF)].map((m) => m[1]))].filter((h) => !had.has(h));
  const mediaRefs = { ...(a.content.mediaRefs ?? {}) };
  const unheld: string[] = [];
  for (const h of added) {
    const held = heldMedia.get(h);
    if (!held) {
      if (!mediaRefs[h]) unheld.push(h);
      continue;
    }
    try {
      await env.storeMedia(h, held.base64);
    } catch (e) {
      return { ok: false, text: refused("commit", "media-store", `The picture could not be stored, so nothing was written: ${e instanceof Error ? e.message : String(e)}`) };
    }
    const pad = held.base64.endsWith("==") ? 2 : held.base64.endsWith("=") ? 1 : 0;
    mediaRefs[h] = { mime: held.mime, bytes: (held.base64.length / 4) * 3 - pad };
  }
  const next: ArtifactContent = { ...a.content, html: w.normalized.html, digest: w.normalized.digest, regions: w.normalized.regions };
  if (Object.keys(mediaRefs).length) next.mediaRefs = mediaRefs;
  if (opts.request) next.lastRequest = opts.request;
  const ordinal = renderRegistry.lastOrdinal();
  const v = await writeArtifact(a.id, withTakes(a.content, next), rt, { tool: opts.tool, op: "edit", args: opts.args, call: opts.call });
  if (v !== "landed" && v !== "noop") return { ok: false, text: refused("commit", "not-landed", `The write did not land (${verdictOf(v)}); the prior version stands.`) };
  const site = siteNote(next);
  const note = site + (unheld.length
    ? ` — NOTE: ${unheld.length} image reference(s) (${unheld.map((h) => h.slice(0, 12)).join(", ")}) ${unheld.length === 1 ? "was" : "were"} placed but no bytes for ${unheld.length === 1 ? "it" : "them"} were handed over in this session, so nothing was stored; ${unheld.length === 1 ? "it shows" : "they show"} as broken until you store the picture with ${T("media")}.`
    : "");
  return { ok: true, content: next, ordinal, note };
}

// ---- per-turn anchored-edit calls ----

// What each run landed on artifacts in its current turn, newest last: one
// entry per call (a batch is one), by page and tool.
const turnLandings = new Map<string, { pageId: string; tool: string; call?: object }[]>();

function noteLanding(rt: ToolRuntime, pageId: string, tool: string, call?: object): void {
  if (!rt.runId) return;
  const list = turnLandings.get(rt.runId) ?? [];
  const last = list.at(-1);
  if (call && last?.call === call && last.pageId === pageId) return;
  list.push({ pageId, tool, call });
  turnLandings.set(rt.runId, list);
}

/**
 * Whether the run may make another separate anchored-edit call on the page
 * in this turn: counting back through its consecutive landings there by the
 * update tool, at most four. Outside a run there is no turn to count in.
 */
function mayEditAgain(rt: ToolRuntime, pageId: string): boolean {
  if (!rt.runId) return true;
  const list = turnLandings.get(rt.runId) ?? [];
  let n = 0;
  for (let k = list.length - 1; k >= 0 && list[k].pageId === pageId && list[k].tool === T("update"); k--) n++;
  return n < MAX_CALLS_PER_TURN;
}

/** A turn ends: the anchored-edit count starts again (for one run, or for all). */
export function resetArtifactEditCount(runId?: string): void {
  if (!runId) turnLandings.clear();
  else turnLandings.delete(runId);
}

const tooManyEdits = (title: string) =>
  refused("commit", "too-many-edits", `That is the fifth separate anchored-edit call on "${title}" in this turn. Put the remaining changes into ONE call with "edits" (a batch lands as one act).`);


const str = { type: "string" };
const schema = (properties: Record<string, unknown>, required: string[] = []) => ({ type: "object", properties, ...(required.length ? { required } : {}) }) as ToolEntry["def"]["inputSchema"];
const entry = (verb: string, description: string, s: ToolEntry["def"]["inputSchema"], run: (i: Record<string, unknown>, rt: ToolRuntime) => Promise<string>): ToolEntry => ({
  def: { name: T(verb), description, inputSchema: s },
  dispatch: run,
});

const SYSTEM = [
  "You write one complete HTML document and nothing else: start with <!doctype html>, end with </html>, no code fences, no commentary.",
  "Vanilla HTML, CSS and JavaScript. The page runs in a sandbox with NO network: never reference a web address for any resource. Generate textures, icons and patterns in the page; use system fonts; small literal bytes only as data URIs of a few kilobytes.",
  "These libraries are already in the page — never load them with a tag, use at most one: THREE (three.js 0.160, 3D scenes and WebGL), mermaid (11.12, flowcharts, sequence and state diagrams; reach for it first for diagrams), Chart (Chart.js 4.5, ordinary charts; reach for it first for charts), vegaEmbed (Vega-Lite 5.23, declarative charts), d3 (7.9), anime (anime.js 3.2, animation), marked (15, Markdown to HTML). SVG, Canvas and plain HTML need no library.",
  "Photographs only as media references (halm-media:<hash>) the host gave you, carried through verbatim.",
  "Put the visible static markup (a heading, a description, a sized container) before any script; give drawing surfaces explicit heights; draw early. Use a modern design with a title, a viewport meta and explicit body colours.",
].join("\n");

async function generate(user: string): Promise<{ ok: true; html: string; incomplete: boolean } | { ok: false; text: string }> {
  const model = env.model();
  if (!model) return { ok: false, text: "No Intelligent model is configured — pick one in Settings → AI, then try again." };
  const r = await runLane(model, SYSTEM, user);
  return r.ok ? { ok: true, html: r.html, incomplete: r.incomplete } : { ok: false, text: r.error };
}

function titleFrom(html: string): string | null {
  const m = /<title[^>]*>([\s\S]*?)<\/title>/i.exec(html);
  return m ? m[1].replace(/\s+/g, " ").trim() || null : null;
}

const rewrites = new Map<string, string>();


/** Puts or deletes one site file (rewrite with "file"). */
async function putSiteFile(a: Found, i: Record<string, unknown>, rt: ToolRuntime, tool = T("rewrite")): Promise<string> {
  const path = typeof i.file === "string" ? i.file.trim() : "";
  if (i.instruction !== undefined) return '"instruction" regenerates the entry document; with "file", pass "content" or "delete": true instead.';
  const hasContent = typeof i.content === "string";
  const del = i.delete === true;
  if (hasContent === del) return 'With "file", pass exactly one of "content" or "delete": true.';
  const why = sitePathProblem(path);
  if (why) return `"${path}" is not a valid site path: ${why}.`;
  if (path === "index.html" || path === a.content.entryName) return `"${path}" is the entry document — change it with ${T("update")} or ${T("rewrite")} without "file".`;
  const files = { ...(a.content.files ?? {}) };
  if (del) {
    if (!files[path]) return `"${path}" is not a file of "${a.title}" — nothing was deleted.`;
    delete files[path];
  } else {
    const content = i.content as string;
    if (new TextEncoder().encode(content).length > 64 * 1024) return `That file is over 64 KiB for one call. Split it into smaller files, or write it in parts with ${T("update")} ("file", old_str, new_str).`;
    const prev = files[path];
    if (prev && prev.kind === "text" && prev.text === content) return `"${path}" in "${a.title}" (doc ${a.id}) is unchanged — nothing was written.`;
    files[path] = { kind: "text", text: content };
  }
  const next: ArtifactContent = { ...a.content, files };
  const ordinal = renderRegistry.lastOrdinal();
  const v = await writeArtifact(a.id, withTakes(a.content, next), rt, { tool, op: del ? "delete file" : "write file", args: i });
  if (v !== "landed" && v !== "noop") return `The write did not land (${verdictOf(v)}); the prior version stands.`;
  const what = del ? `Deleted "${path}" from` : `Wrote "${path}" (${(i.content as string).length} chars) in`;
  return `${what} "${a.title}" (doc ${a.id}).${await verdictSuffix(a.id, ordinal)}`;
}

/** A literal edit of one site text file (update with "file"). */
async function editSiteFile(a: Found, i: Record<string, unknown>, rt: ToolRuntime): Promise<string> {
  const path = typeof i.file === "string" ? i.file.trim() : "";
  if (i.selector !== undefined || i.edits !== undefined || i.expect_digest !== undefined) return 'With "file", only "old_str" and "new_str" are allowed — regions address the entry document only.';
  const f = a.content.files?.[path];
  if (!f || f.kind !== "text") return `"${path}" is not a text file of "${a.title}". Its files: ${Object.keys(a.content.files ?? {}).join(", ") || "(none)"}.`;
  const e = readEdit(i);
  if (e.new_str === undefined || !e.old_str) return 'Pass "old_str" (exact existing text) and "new_str".';
  const count = f.text.split(e.old_str).length - 1;
  if (count === 0) return `Nothing in "${path}" matches "${e.old_str.slice(0, 60)}…".`;
  if (count > 1) return `"${e.old_str.slice(0, 60)}…" occurs ${count} times in "${path}"; add surrounding text to make it unique.`;
  const text = f.text.replace(e.old_str, () => e.new_str!);
  if (text === f.text) return `That edit changes nothing in "${path}" — nothing was written.`;
  return putSiteFile(a, { file: path, content: text }, rt, T("update"));
}

export function artifactToolTable(): ToolEntry[] {
  return [
    entry("create", "Generates a new artifact (a self-contained HTML page) from a request in words.", schema({ request: str, title: str }, ["request"]), async (i, rt) => {
      const request = typeof i.request === "string" ? i.request.trim() : "";
      if (!request) return refused("create", "no-request", "Nothing to create — say what the artifact should show.");
      const g = await generate(`Write the document for this request:\n\n${request}`);
      if (!g.ok) return refused("create", "generation", `Could not create the artifact: ${g.text}`);
      const c = normalizeForCreate(g.html, { cut: g.incomplete });
      if (!c.ok || !c.normalized) return refused("create", "normalize", `Could not create the artifact: ${c.reason}.`);
      const partial = c.outcome === "salvaged-partial";
      const title = cleanArtifactTitle(`${(typeof i.title === "string" && i.title.trim()) || titleFrom(c.normalized.html) || request}${partial ? " (incomplete)" : ""}`);
      const ordinal = renderRegistry.lastOrdinal();
      const kept = await createArtifact({ html: c.normalized.html, title, lastRequest: request, origin: "user", addressing: { digest: c.normalized.digest, regions: c.normalized.regions } }, rt, { tool: T("create"), args: i });
      if (!kept.ok) return refused("create", "keep", `Could not create the artifact: ${kept.error}`);
      env.open(kept.packId);
      const note = partial ? " The generation was cut, so it carries a visible Incomplete banner; rewrite it to finish it." : "";
      return `Created artifact "${title}" (doc ${kept.packId}).${note}${blockedNote(c.normalized.html, [])}${await verdictSuffix(kept.packId, ordinal)}`;
    }),
    entry("outline", "The region outline of an artifact: its addressable parts with their anchors.", schema({ id: str }, ["id"]), async (i, rt) => {
      const a = readArtifact(i.id, rt);
      if (typeof a === "string") return a;
      const { html, map } = regionsOf(a);
      let out = `${head(a)}.\n${outline(html, map)}`;
      const files = Object.entries(a.content.files ?? {});
      if (files.length) {
        out += '\nFiles (address with the "file" argument):';
        for (const [p, f] of files) out += f.kind === "text" ? `\n  ${p} — text, ${f.text.length} chars` : `\n  ${p} — binary (${f.ref})`;
      }
      const plan = a.content.plan as Plan | undefined;
      if (plan && Array.isArray(plan.files)) out += `\n${planLines(plan, a.content.files, a.content.verify)}`;
      return out;
    }),
    entry("search", "Finds the regions of an artifact about a topic.", schema({ id: str, query: str }, ["id", "query"]), async (i, rt) => {
      const a = readArtifact(i.id, rt);
      if (typeof a === "string") return a;
      const q = typeof i.query === "string" ? i.query.trim() : "";
      if (!q) return "Nothing to search for — say what the region is about.";
      const { html, map } = regionsOf(a);
      return `${head(a)}.\n${searchRegions(html, map, q)}`;
    }),
    entry("read", "Reads an artifact's source: whole, one region (selector) or one site file.", schema({ id: str, selector: str, file: str }, ["id"]), async (i, rt) => {
      const a = readArtifact(i.id, rt);
      if (typeof a === "string") return a;
      const sel = typeof i.selector === "string" ? i.selector : undefined;
      const file = typeof i.file === "string" ? i.file : undefined;
      if (file !== undefined) {
        if (sel !== undefined) return 'Pass "selector" OR "file", not both — regions address the entry document only.';
        const f = a.content.files?.[file];
        if (!f) return `"${file}" is not a file of "${a.title}". Its files: ${Object.keys(a.content.files ?? {}).join(", ") || "(none — it is a single document)"}.`;
        if (f.kind === "media") return `"${file}" in "${a.title}" (doc ${a.id}) is a media file (${f.ref}); it is not read as text.`;
        return `"${file}" in "${a.title}" (doc ${a.id}), ${f.text.length} chars:\n\n${f.text}`;
      }
      const { html, map } = regionsOf(a);
      if (sel !== undefined) {
        const r = resolveSelector(html, map, sel);
        if (!r.ok) return r.reason;
        const src = stripIds(r.source);
        return `${head(a)}, region #${r.record.id} (${r.record.kind}, ${src.length} chars, digest ${r.record.digest.slice(0, 12)}):\n\n${src}`;
      }
      return `${head(a)}, ${a.content.html.length} chars of source:\n\n${a.content.html}`;
    }),
    entry("find", "Finds literal text in an artifact (case-insensitive) with the anchors around each hit.", schema({ id: str, query: str }, ["id", "query"]), async (i, rt) => {
      const a = readArtifact(i.id, rt);
      if (typeof a === "string") return a;
      const q = typeof i.query === "string" ? i.query : "";
      if (!q) return "Nothing to find — pass the text to look for.";
      const { html } = regionsOf(a);
      const lower = html.toLowerCase();
      const needle = q.toLowerCase();
      const hits: number[] = [];
      for (let at = lower.indexOf(needle); at >= 0 && hits.length < 20; at = lower.indexOf(needle, at + 1)) hits.push(at);
      if (hits.length === 0) return `"${q}" does not appear in artifact "${a.title}" (doc ${a.id}).`;
      const lines = hits.map((at) => {
        const snippet = html.slice(Math.max(0, at - 60), at + q.length + 60).replace(/\s+/g, " ");
        const before = html.slice(0, at);
        const inStyle = before.lastIndexOf("<style") > before.lastIndexOf("</style");
        const inScript = before.lastIndexOf("<script") > before.lastIndexOf("</script");
        let ctx: string;
        if (inStyle) ctx = "inside <style> — NO anchor, edit by old_str";
        else if (inScript) ctx = "inside <script> — NO anchor, edit by old_str";
        else {
          const ids = [...before.matchAll(/data-artifact-region="([^"]*)"/g)].map((m) => m[1]);
          ctx = ids.length ? `#${ids[ids.length - 1]}` : "(no enclosing anchor)";
        }
        return `  at ${at}: …${snippet}…\n    ${ctx}`;
      });
      const more = hits.length >= 20 ? "\n(first 20 hits; narrow the query for the rest)" : "";
      return `"${q}" in artifact "${a.title}" (doc ${a.id}) — ${hits.length} hits:\n${lines.join("\n")}${more}`;
    }),
    entry(
      "update",
      "Anchored edits: replace one region (selector) or one exact text (old_str) with new_str; or a batch in edits.",
      schema({ id: str, new_str: str, selector: str, old_str: str, expect_digest: str, edits: { type: "array", items: { type: "object" } }, file: str }, ["id"]),
      async (i, rt) => {
        const a = readArtifact(i.id, rt);
        if (typeof a === "string") return a;
        if (typeof i.file === "string") {
          if (!mayEditAgain(rt, a.id)) return tooManyEdits(a.title);
          return editSiteFile(a, i, rt);
        }
        const batch = Array.isArray(i.edits) ? (i.edits as Record<string, unknown>[]) : null;
        if (batch && (i.new_str !== undefined || i.selector !== undefined || i.old_str !== undefined))
          return refused("edit", "batch-and-fields", 'Pass either "edits" or one edit\'s fields, not both.');
        if (batch && batch.length === 0) return refused("edit", "empty-batch", '"edits" is empty — nothing to change.');
        if (!mayEditAgain(rt, a.id)) return tooManyEdits(a.title);
        const edits = (batch ?? [i]).map(readEdit);
        const call = {};
        let cur: Found = a;
        const landed: string[] = [];
        let ordinal = renderRegistry.lastOrdinal();
        for (let k = 0; k < edits.length; k++) {
          const { html, map } = regionsOf(cur);
          const r = applyEdit(html, map, edits[k]);
          const refuse = (why: string) =>
            landed.length === 0
              ? batch
                ? `Edit ${k + 1} of ${edits.length} was refused and nothing was changed. ${why}`
                : why
              : `${landed.length} of ${edits.length} edits landed (${landed.join("; ")}), then edit ${k + 1} was refused, so the rest were not attempted. ${why}`;
          if (!r.ok) return refuse(r.text);
          const l = await land(cur, r.html, rt, { baseDigest: sha256Hex(cur.content.html), tool: T("update"), args: i, call });
          if (!l.ok) return refuse(l.text);
          if (k === 0) ordinal = l.ordinal;
          landed.push(`#${k + 1} replaced ${r.from} chars at #${r.anchor}`);
          cur = { ...cur, content: l.content };
          if (!batch) {
            const what = r.to === 0 ? "with nothing (deleted)" : `with ${r.to} characters`;
            return `Edited artifact "${a.title}" (doc ${a.id}), region #${r.anchor} — replaced ${r.from} characters ${what}.${l.note}${blockedNote(l.content.html, l.content.allowedDomains ?? [])}${await verdictSuffix(a.id, ordinal)}`;
          }
        }
        return `Edited artifact "${a.title}" (doc ${a.id}): ${landed.join("; ")}.${blockedNote(cur.content.html, cur.content.allowedDomains ?? [])}${await verdictSuffix(a.id, ordinal)}`;
      },
    ),
    entry("append", "Adds one part (an element, or a script or style element) before the body end tag.", schema({ id: str, fragment: str }, ["id", "fragment"]), async (i, rt) => {
      const a = readArtifact(i.id, rt);
      if (typeof a === "string") return a;
      const fragment = typeof i.fragment === "string" ? i.fragment.trim() : "";
      if (!fragment) return refused("append", "no-fragment", "Nothing to append — pass the part to add.");
      if (!/<[a-zA-Z]/.test(fragment) && /^(?:[.#@a-zA-Z_$][\w\s.#:,>()[\]"'=-]*\{|(?:const|let|var|function|document|window|import)\b)/.test(fragment))
        return refused("append", "bare-code", "That reads as bare JavaScript or CSS. Wrap it in a <script> or <style> element and append that.");
      const html = a.content.html;
      const at = html.toLowerCase().lastIndexOf("</body>");
      if (at < 0) return refused("append", "no-body-end", "This document has no </body>, so there is nowhere to append. Use an anchored edit instead.");
      const next = `${html.slice(0, at)}${fragment}\n${html.slice(at)}`;
      const l = await land(a, next, rt, { baseDigest: sha256Hex(html), tool: T("append"), args: i });
      if (!l.ok) return l.text;
      return `Appended ${fragment.length} characters to artifact "${a.title}" (doc ${a.id}) before </body>.${l.note}${blockedNote(l.content.html, l.content.allowedDomains ?? [])}${await verdictSuffix(a.id, l.ordinal)}`;
    }),
    entry("rewrite", "Regenerates the whole artifact from an instruction, or puts (content) or deletes (delete: true) one site file.", schema({ id: str, instruction: str, file: str, content: str, delete: { type: "boolean" } }, ["id"]), async (i, rt) => {
      const a = readArtifact(i.id, rt);
      if (typeof a === "string") return a;
      if (i.file !== undefined) return putSiteFile(a, i, rt);
      const instruction = typeof i.instruction === "string" ? i.instruction.trim() : "";
      if (!instruction) return refused("rewrite", "no-instruction", "Nothing to rewrite — say what should change.");
      const key = `${rt.runId ?? "-"}|${a.id}`;
      if (rt.runId && rewrites.has(key) && rewrites.get(key) !== instruction)
        return refused("rewrite", "again", `"${a.title}" was already regenerated in this run. Make further changes with anchored edits (${T("update")}), or send the same instruction again to retry it.`);
      const current = stripHostSupport(a.content.html);
      const g = await generate(
        `This is the CURRENT document, complete and verbatim. Apply the change below and reply with the COMPLETE revised document — the whole thing, not a diff, not just the part that changed.\n\nCURRENT DOCUMENT:\n${current}\n\nCHANGE REQUESTED:\n${instruction}`,
      );
      if (!g.ok) return g.text;
      if (g.incomplete) return refused("rewrite", "cut", "The generation was cut short, so this edit would replace the document with a partial one; the prior version stands.");
      const l = await land(a, g.html, rt, { baseDigest: sha256Hex(a.content.html), request: instruction, tool: T("rewrite"), args: i });
      if (!l.ok) return l.text;
      if (rt.runId) rewrites.set(key, instruction);
      return `Rewrote artifact "${a.title}" (doc ${a.id}) — ${l.content.html.length} chars.${blockedNote(l.content.html, l.content.allowedDomains ?? [])}${await verdictSuffix(a.id, l.ordinal)}`;
    }),
    entry(
      "media",
      "Stores a picture (a granted local file by path, or base64 bytes with their MIME type) and answers its media reference to place with <img>.",
      schema({ id: str, path: str, bytes: str, mime: str }, ["id"]),
      async (i, rt) => {
        const a = readArtifact(i.id, rt);
        if (typeof a === "string") return a;
        if (!env.hasBlobStore())
          return refused("media", "no-media-store", "This build has no media store, so pictures cannot be stored for artifacts here — and nothing is inlined instead. Describe the picture in words, or draw it with SVG or a canvas.");
        const path = typeof i.path === "string" && i.path.trim() ? i.path.trim() : undefined;
        const raw = typeof i.bytes === "string" && i.bytes.trim() ? i.bytes : undefined;
        if (!!path === !!raw) return 'Pass exactly one of "path" (a file in a folder you were granted) or "bytes" (base64, with "mime").';
        let bytes: Uint8Array | null;
        let mime: string;
        if (path) {
          try {
            bytes = decodeBase64Strict(await env.readLocal(path, rt.runId));
          } catch (e) {
            return `That is not readable as a file — nothing was stored. ${e instanceof Error ? e.message : String(e)}`;
          }
          if (!bytes) return "That is not readable as a file — nothing was stored.";
          mime = mimeOfPath(path);
        } else {
          if (typeof i.mime !== "string" || !i.mime.trim()) return 'Pass "mime" with "bytes" (for example image/png).';
          bytes = decodeBase64Strict(raw!);
          if (!bytes) return "That is not readable as base64 — nothing was stored. Send the picture's bytes as base64 text.";
          mime = i.mime.trim();
        }
        const hash = mediaHash(bytes);
        let b64 = "";
        for (let k = 0; k < bytes.length; k += 0x8000) b64 += String.fromCharCode(...bytes.subarray(k, k + 0x8000));
        heldMedia.put(hash, mime, btoa(b64));
        return `Stored ${bytes.length} bytes (${mime}) for "${a.title}" as halm-media:${hash}. Place it with an <img src="halm-media:${hash}" alt="…"> element through ${T("update")} (or append); it is written to disk with the edit that places it.`;
      },
    ),
    entry("import_site", "Imports a zipped site (a .zip in a granted folder) as a multi-file artifact.", schema({ path: str, title: str }, ["path"]), async (i, rt) => {
      const path = typeof i.path === "string" ? i.path.trim() : "";
      if (!path) return refused("import", "no-path", "Not imported — pass the path of a .zip file in a folder you were granted.");
      let bytes: Uint8Array | null;
      try {
        bytes = decodeBase64Strict(await env.readLocal(path, rt.runId));
      } catch (e) {
        return refused("import", "read", `Not imported — the archive could not be read: ${e instanceof Error ? e.message : String(e)}`);
      }
      if (!bytes) return refused("import", "read", "Not imported — the archive could not be read.");
      const site = await unpackSite(bytes);
      if ("error" in site) return refused("import", "archive", `Not imported — ${site.error}`);
      // Text files need nothing beside the page; only pictures and other binary files need the media store.
      if (site.media.length > 0 && !env.hasBlobStore())
        return refused("import", "no-media-store", `Not imported — this build has no media store for the site's ${site.media.length} picture or other binary file(s); a site of text files alone imports here.`);
      const c = normalizeForCreate(site.entryHtml, { salvage: false });
      if (!c.ok || !c.normalized) return refused("import", "entry", `Not imported — the entry page does not read as a document: ${c.reason}`);
      const mediaRefs: NonNullable<ArtifactContent["mediaRefs"]> = {};
      for (const m of site.media) {
        let b = "";
        for (let k = 0; k < m.bytes.length; k += 0x8000) b += String.fromCharCode(...m.bytes.subarray(k, k + 0x8000));
        try {
          await env.storeMedia(m.hash, btoa(b));
        } catch (e) {
          return refused("import", "media-store", `Not imported — a picture could not be stored: ${e instanceof Error ? e.message : String(e)}`);
        }
        mediaRefs[m.hash] = { mime: m.mime, bytes: m.bytes.length };
      }
      const title = cleanArtifactTitle((typeof i.title === "string" && i.title.trim()) || titleFrom(c.normalized.html) || path.split("/").pop()!.replace(/\.zip$/i, ""));
      const ordinal = renderRegistry.lastOrdinal();
      const kept = await createArtifact(
        {
          html: c.normalized.html,
          title,
          origin: "user",
          addressing: { digest: c.normalized.digest, regions: c.normalized.regions },
          files: site.files,
          entryName: site.entryName.toLowerCase() === "index.html" ? undefined : site.entryName,
          mediaRefs: Object.keys(mediaRefs).length ? mediaRefs : undefined,
        },
        rt,
        { tool: T("import_site"), args: i },
      );
      if (!kept.ok) return refused("import", "keep", `Not imported — ${kept.error}`);
      const n = Object.keys(site.files).length;
      return `Imported "${title}" (doc ${kept.packId}): the entry page plus ${n} file(s).${blockedNote(c.normalized.html, [])}${await verdictSuffix(kept.packId, ordinal)}`;
    }),
    entry(
      "generate_image",
      "Generates a picture with the image model and places it after a region (after) or at the end of the body.",
      schema({ id: str, subject: str, after: str, alt: str }, ["id", "subject"]),
      async (i, rt) => {
        const a = readArtifact(i.id, rt);
        if (typeof a === "string") return a;
        const subject = typeof i.subject === "string" ? i.subject.trim() : "";
        if (!subject) return "Nothing to draw — say what the picture should show.";
        const im = env.imageModel();
        if (!im) return "No image model is configured, so nothing was generated. Set one up in Settings → Models.";
        let url: string;
        try {
          url = await im.generate(subject);
        } catch (e) {
          return `The image could not be generated: ${e instanceof Error ? e.message : String(e)}. Nothing was placed.`;
        }
        const m = /^data:([^;,]+)(?:;[^,]*)?;base64,/.exec(typeof url === "string" ? url : "");
        const bytes = m ? decodeBase64Strict(url) : null;
        if (!m || !bytes) return "The image model returned something that is not a data: URL — nothing was stored.";
        const hash = mediaHash(bytes);
        heldMedia.put(hash, m[1], url.slice(url.indexOf(",") + 1));
        const alt = (typeof i.alt === "string" && i.alt.trim()) || subject;
        const img = `<img src="halm-media:${hash}" alt="${alt.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;")}">`;
        const html = a.content.html;
        let next: string;
        if (typeof i.after === "string" && i.after.trim()) {
          const r = resolveSelector(html, readRegionMap(a.content.regions), i.after);
          if (!r.ok) {
            try {
              await env.storeMedia(hash, heldMedia.get(hash)!.base64);
            } catch {
              return "The generated image could not be stored — nothing was placed.";
            }
            return `The picture was generated and stored as halm-media:${hash}, but not placed: ${r.reason} Place it with ${T("update")}.`;
          }
          next = html.slice(0, r.end) + img + html.slice(r.end);
        } else {
          const at = html.toLowerCase().lastIndexOf("</body>");
          next = at < 0 ? html + img : html.slice(0, at) + img + html.slice(at);
        }
        const l = await land(a, next, rt, { baseDigest: sha256Hex(html), tool: T("generate_image"), args: i });
        if (!l.ok) return l.text.startsWith("The picture could not be stored") ? "The generated image could not be stored — nothing was placed." : l.text;
        return `Placed a generated picture of "${subject}" in "${a.title}" (doc ${a.id}) as halm-media:${hash}.${await verdictSuffix(a.id, l.ordinal)}`;
      },
    ),
    entry(
      "plan",
      "Starts a multi-file artifact from a build plan (title, files in build order, contracts), or records a plan on an existing artifact (id).",
      schema({ title: str, id: str, request: str, files: { type: "array", items: { type: "object" } }, contracts: str }, ["files"]),
      async (i, rt) => {
        const existing = i.id !== undefined ? readArtifact(i.id, rt) : null;
        if (typeof existing === "string") return existing;
        const plan = readPlan(i.files, i.contracts, existing?.content.entryName ?? "index.html");
        if (typeof plan === "string") return refused("plan", "invalid", `The plan was not recorded. ${plan}`);
        if (existing) {
          const next = { ...existing.content, plan };
          const v = await writeArtifact(existing.id, next, rt, { tool: T("plan"), op: "plan", args: i });
          if (v !== "landed" && v !== "noop") return `The plan was not recorded (${verdictOf(v)}).`;
          return `Recorded a plan of ${plan.files.length} file(s) on "${existing.title}" (doc ${existing.id}). Write each file in order with ${T("rewrite")} ("file" with "content"), one file per call.`;
        }
        const title = cleanArtifactTitle(typeof i.title === "string" ? i.title : "");
        if (!title || title === "Artifact") {
          if (typeof i.title !== "string" || !i.title.trim()) return 'Pass "title" for a new project, or "id" to plan an existing artifact.';
        }
        const shell = normalizeForCreate(shellDocument(title, plan));
        if (!shell.ok || !shell.normalized) return `The plan was not recorded: ${shell.reason}.`;
        const kept = await createArtifact(
          { html: shell.normalized.html, title, lastRequest: typeof i.request === "string" ? i.request : title, origin: "user", addressing: { digest: shell.normalized.digest, regions: shell.normalized.regions }, plan },
          rt,
          { tool: T("plan"), args: i },
        );
        if (!kept.ok) return `The plan was not recorded: ${kept.error}`;
        env.open(kept.packId);
        return `Started "${title}" (doc ${kept.packId}) with a shell and a plan of ${plan.files.length} file(s). First write the real shell with ${T("update")}, then each planned file in order with ${T("rewrite")} ("file" with "content"), one file per call.`;
      },
    ),
    entry("inspect", "How the artifact's latest render went: painted, blank, errored, or not rendered.", schema({ id: str }, ["id"]), async (i, rt) => {
      const a = readArtifact(i.id, rt);
      if (typeof a === "string") return a;
      const { status, verdict } = await env.verdictAfter(a.id, 0, 4000);
      if (status === "not-rendered") return `${head(a)} — Nothing has rendered it in this session, so there is nothing to report. Open it first; the source alone cannot say whether it paints.`;
      return `${head(a)} — ${verdict}`;
    }),
  ];
}

/** Registers the table where the agent's tools are gathered. */
/** The artifact tool table, for the registry's loader; the edit count starts afresh at every turn's end. */
export function artifactTools(): () => ToolEntry[] {
  void import("../../agent/loop/runAgent").then((m) => m.onTurnBindingsForgotten(resetArtifactEditCount));
  return artifactToolTable;
}

// What tests may reset or replace here; they take it from ./index.test-support.
declare global {
  interface HalmTestSeams {
    "doc/artifactTools/tools": { _setArtifactToolEnv: typeof _setArtifactToolEnv };
  }
}
testSeams("doc/artifactTools/tools", { _setArtifactToolEnv });
