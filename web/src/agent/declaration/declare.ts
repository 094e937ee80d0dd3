// The pre-flight declaration: one short model call that says what a request
// commits to, before anything runs. It never blocks a run — every failure
// answers "undeclared" and the run proceeds without a manifest.

import { redactSecrets } from "../../core/redact";
import { testSeams } from "../../core/testSeams";
import { toast } from "../../core/toast";
import { getActiveAdapter } from "../../ai/active";
import type { ChatMessage, ModelAdapter, ToolDecl } from "../../ai/types";
import { toolDefsForContext } from "../tools/registry";
import { fetchableTest, type WriteTest } from "./fetchable";
import { DELIVERABLE_KINDS, WRITE_INTENTS, manifestSummary, normaliseManifest, type RunManifest } from "./manifest";

export const DECLARE_TIMEOUT_MS = 15_000;
export const DECLARE_MAX_TOKENS = 700;
export const RUN_ANYWAY_WINDOW_MS = 30_000;
export const MAX_UNRESOLVED = 5;
export const SELECTION_HINT_CHARS = 400;
export const PAGE_HINT_CHARS = 280;
export const MAX_ATTACHED_NAMES = 12;
export const RAW_CHARS = 2000;

export const REMEMBER_TOOL = "agent_tools_memory_remember_headed";
export const FORGET_TOOL = "agent_tools_memory_forget_headed";

export const DECLARE_TOOL: ToolDecl = {
  name: "declare_manifest",
  description: "Declare the deliverables this request commits to, using the closed vocabulary. Call exactly once. Do NOT perform the task.",
  inputSchema: {
    type: "object",
    properties: {
      deliverables: {
        type: "array",
        items: {
          type: "object",
          properties: {
            kind: { type: "string", enum: [...DELIVERABLE_KINDS] },
            target: { type: "string" },
            forbid: { type: "boolean" },
            order: { type: "number" },
            condition: { type: "string" },
            intent: { type: "string", enum: [...WRITE_INTENTS] },
            sections: { type: "array", items: { type: "string" }, maxItems: 4 },
          },
          required: ["kind"],
        },
      },
      unresolved: { type: "array", items: { type: "string" } },
      note: { type: "string" },
    },
    required: ["deliverables"],
  },
};

export const DECLARE_SYSTEM = [
  "You declare what a user's request commits to, before anything runs. Call declare_manifest exactly once. Do NOT perform the task.",
  "",
  "Kinds (closed vocabulary):",
  "- show: present a result or answer to the user.",
  "- write: persist into a document of this program (doc, sheet, deck or artifact). target: active | new | sheet | deck | named:<title>.",
  "- save: write a real file to a folder (target: the folder).",
  "- send: deliver e-mail or a message externally now (target: a recipient hint).",
  "- reply: respond to an inbound message (target: a recipient hint).",
  "- draft: compose without sending.",
  "- schedule: create a schedule or calendar entry.",
  "- delete: destroy something.",
  "- meta: create or update agents or specs.",
  "- memory: save a fact to the user's long-term memory.",
  "",
  "Rules:",
  '- Explicit negation ("don\'t email anyone") → that kind with forbid: true.',
  '- "only if / unless / when" → condition.',
  "- Deliverables that depend on each other → order 1, 2, ….",
  '- An in-app notification ("notify me", "let me know") is show, and never unresolved.',
  "- A summary, report, chart, analysis or count the user asks to see, with no host named, is show.",
  "- The run's own data (mail, calendar, notes, documents, files, photos, workspace) is bindable and never unresolved.",
  "- unresolved lists only external references that cannot be bound (a recipient named only by a pronoun, with nobody in context); never content the run will write.",
  '- write is only for this program\'s own documents and artifacts; a page on an external service is a send with the service and name as target.',
  '- A plain question is [{"kind": "show"}].',
  "- intent research only when the user asks for research in so many words, then with its section titles (1 to 4); verbatim only when the user supplied the exact text; otherwise transform.",
  "- Never invent deliverables.",
].join("\n");

export interface DeclareContext {
  surface: "foreground" | "background";
  originPageId?: string | null;
  activeCanvasType?: string | null;
  selection?: string | null;
  activeContentHint?: string | null;
  attachedFiles?: string[];
  /** The run's tools (names are what the declaration reads). */
  tools?: ReadonlyArray<{ name: string }>;
}

export interface DeclarationResult {
  manifest: RunManifest | null;
  unresolved: string[];
  fetchable: Array<{ question: string; tool: string }>;
  raw: string;
}

export interface DeclareOptions {
  signal?: AbortSignal;
  now?: () => number;
  timeoutMs?: number;
  /** Whether a tool writes or acts (the tool registry's answer; verbs by default). */
  writes?: WriteTest;
  /** The head of the origin page's text, for the foreground hint. */
  pageText?: (pageId: string) => string | null;
}

// Logs carry kinds and sizes, never what the user wrote: targets (recipients,
// titles, folders) and the phrases to ask about are counted, not quoted.
function manifestLogSummary(m: RunManifest): string {
  return manifestSummary({ deliverables: m.deliverables.map((d) => (d.target ? { ...d, target: `‹${Array.from(d.target).length} chars›` } : d)) });
}

const UNDECLARED = (raw = ""): DeclarationResult => ({ manifest: null, unresolved: [], fetchable: [], raw });
const cut = (s: string, n: number) => Array.from(s).slice(0, n).join("");
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// ---- host-declared memory sentences

const REMEMBER = /^\s*(?:please[\s,]+)?(?:remember that|keep in mind that|don['’]t forget that|remember (?:my|i|i['’]m|i['’]ve|we|our)\b)/i;
const FORGET =
  /^\s*(?:please[\s,]+)?(?:forget (?:my|that|what|about|everything|all|the|this|those|these|it)\b|(?:delete|remove|erase|drop) (?:all |the |my |your |every )*(?:saved facts?|memor(?:y|ies))\b|clear everything you['’]?(?:ve| have) remembered)/i;

/** The manifest of a remember or forget sentence, without asking a model. */
export function memorySentence(request: string): RunManifest | null {
  if (REMEMBER.test(request)) return { deliverables: [{ kind: "memory" }] };
  if (FORGET.test(request)) return { deliverables: [{ kind: "delete", target: "memory" }] };
  return null;
}

// ---- connected services

/** The sorted distinct servers of MCP tools ("<server>__<tool>"). */
export function connectedServers(tools: ReadonlyArray<{ name: string }>): string[] {
  const out = new Set<string>();
  for (const t of tools) {
    const i = t.name.indexOf("__");
    if (i > 0) out.add(t.name.slice(0, i));
  }
  return [...out].sort();
}

const ACCESS = /\b(?:access|sign[- ]?in|signed in|log[- ]?in|logged in|credentials?|tokens?|permissions?|connect(?:ed|ing|ion)?|api[- ]?keys?|integrations?|auth(?:orization|orisation|entication)?)\b/i;

/** The connected server an access phrase names, or null. */
export function accessToHeldServer(phrase: string, servers: readonly string[]): string | null {
  if (!ACCESS.test(phrase)) return null;
  const p = phrase.toLowerCase();
  for (const s of servers) {
    const name = s.toLowerCase();
    if (p.includes(name) || p.includes(name.replace(/[-_]+/g, " "))) return s;
  }
  return null;
}

// ---- the run-anyway window

const askedAt = new Map<string, number>();
function resetRunAnywayMemory(): void {
  askedAt.clear();
}

// ---- the prompt

function pageSelection(): string {
  try {
    return typeof window !== "undefined" ? (window.getSelection?.()?.toString() ?? "") : "";
  } catch {
    return "";
  }
}

/** The context block and the request, as the model reads them. */
export function declarationPrompt(request: string, ctx: DeclareContext): string {
  const lines: string[] = [`SURFACE: ${ctx.surface}`];
  if (ctx.activeCanvasType) lines.push(`ACTIVE CANVAS: ${ctx.activeCanvasType}`);
  if (ctx.originPageId) lines.push(`ORIGIN PAGE: ${ctx.originPageId} — "this page" / "here" refers to it (bindable)`);
  if (ctx.selection?.trim())
    lines.push(`SELECTION — "this" / "the selection" refers to this text (bindable):`, `"""${cut(ctx.selection, SELECTION_HINT_CHARS)}"""`);
  if (ctx.activeContentHint?.trim())
    lines.push(`PAGE HEAD — "this" / "the page" refers to the page that starts with this text (bindable):`, `"""${cut(ctx.activeContentHint, PAGE_HINT_CHARS)}"""`);
  const files = ctx.attachedFiles ?? [];
  if (files.length) {
    const lower = request.toLowerCase();
    const ordered = [...files.filter((f) => lower.includes(f.toLowerCase())), ...files.filter((f) => !lower.includes(f.toLowerCase()))];
    const shown = ordered.slice(0, MAX_ATTACHED_NAMES);
    const head = shown.length === files.length ? `all ${files.length}` : `${shown.length} of ${files.length}`;
    lines.push(`ATTACHED FILES (${head} shown) — the user attached these; "the file" / "the attachment" refers to them (bindable):`);
    for (const f of shown) lines.push(`  • ${f}`);
  }
  const servers = connectedServers(ctx.tools ?? []);
  if (servers.length)
    lines.push(
      `CONNECTED SERVICES — the run already holds working tools for these (configured by the user, answering): ${servers.join(", ")}. Access, sign-in, credentials or permission to them are NOT unresolved — never ask for them.`,
    );
  return `${lines.join("\n")}\n\nREQUEST:\n"""${request}"""`;
}

// ---- declaring

async function firstDeclareCall(adapter: ModelAdapter, prompt: string, signal: AbortSignal): Promise<unknown | null> {
  const messages: ChatMessage[] = [{ role: "user", content: prompt }];
  const stream = adapter.completeWithTools!(messages, { system: DECLARE_SYSTEM, tools: [DECLARE_TOOL], maxTokens: DECLARE_MAX_TOKENS, signal });
  for await (const ev of stream) {
    if (ev.type === "tool_call" && ev.call.name === DECLARE_TOOL.name) return ev.call.input;
  }
  return null;
}

/** Declares what a request commits to; see DeclarationResult. */
export async function declareManifest(
  adapter: ModelAdapter | null,
  request: string,
  ctx: DeclareContext,
  opts: DeclareOptions = {},
): Promise<DeclarationResult> {
  const now = opts.now ?? Date.now;
  const say = (what: string) => console.info(`[declare] ${ctx.surface}: ${what}`);
  const memory = memorySentence(request);
  if (memory) {
    say(`${manifestLogSummary(memory)} (host-declared memory sentence)`);
    return { manifest: memory, unresolved: [], fetchable: [], raw: "" };
  }
  if (!adapter?.completeWithTools) return UNDECLARED();

  const filled: DeclareContext = { ...ctx };
  if (ctx.surface === "foreground") {
    if (filled.selection === undefined) filled.selection = pageSelection();
    if (filled.activeContentHint === undefined && filled.originPageId && opts.pageText) filled.activeContentHint = opts.pageText(filled.originPageId);
  }
  const tools = filled.tools ?? [];

  const ac = new AbortController();
  const onAbort = () => ac.abort(opts.signal?.reason);
  opts.signal?.addEventListener("abort", onAbort, { once: true });
  let timer: ReturnType<typeof setTimeout> | undefined;
  let input: unknown;
  try {
    const timedOut = new Promise<"timeout">((resolve) => {
      timer = setTimeout(() => resolve("timeout"), opts.timeoutMs ?? DECLARE_TIMEOUT_MS);
    });
    // Settled either way, so a call still running when the time-out wins never rejects unobserved.
    const answered = firstDeclareCall(adapter, declarationPrompt(request, filled), ac.signal).then(
      (value) => ({ value }),
      (error: unknown) => ({ error }),
    );
    const got = await Promise.race([answered, timedOut]);
    if (got === "timeout") {
      ac.abort();
      say("timed out — run proceeds undeclared");
      return UNDECLARED();
    }
    if ("error" in got) {
      say(`failed — run proceeds undeclared: ${redactSecrets(errorText(got.error))}`);
      return UNDECLARED();
    }
    input = got.value;
  } finally {
    clearTimeout(timer);
    opts.signal?.removeEventListener("abort", onAbort);
  }
  if (input === null || input === undefined) {
    say("no declaration call — run proceeds undeclared");
    return UNDECLARED();
  }
  const raw = cut(JSON.stringify(input) ?? "", RAW_CHARS);
  const body = (typeof input === "object" && input !== null ? input : {}) as Record<string, unknown>;

  let phrases = (Array.isArray(body.unresolved) ? body.unresolved : [])
    .filter((p): p is string => typeof p === "string")
    .map((p) => p.trim())
    .filter((p) => p !== "")
    .slice(0, MAX_UNRESOLVED);
  let manifest = normaliseManifest(body);
  if (manifest) {
    const names = new Set(tools.map((t) => t.name));
    const kept = manifest.deliverables.filter((d) => {
      const noTool = (d.kind === "memory" && !names.has(REMEMBER_TOOL)) || (d.kind === "delete" && d.target === "memory" && !names.has(FORGET_TOOL));
      if (noTool && !d.forbid) say(`dropped model-declared ${d.kind} — no tool in this run's loadout produces it`);
      return !(noTool && !d.forbid);
    });
    if (!kept.some((d) => !d.forbid)) kept.push({ kind: "show" });
    manifest = { ...manifest, deliverables: kept };
  }

  const servers = connectedServers(tools);
  const held = phrases.filter((p) => accessToHeldServer(p, servers) !== null);
  if (held.length) {
    say(`declined to ask — the run holds tools for these services: ${[...new Set(held.map((p) => accessToHeldServer(p, servers)))].join(", ")}`);
    phrases = phrases.filter((p) => !held.includes(p));
  }
  const fetchable: DeclarationResult["fetchable"] = [];
  phrases = phrases.filter((p) => {
    const v = fetchableTest(p, tools, manifest, opts.writes);
    if (v.fetchable && v.tool) fetchable.push({ question: p, tool: v.tool });
    return !v.fetchable;
  });
  if (fetchable.length) say(`declined to ask — the run can fetch these: ${fetchable.length} phrase(s) served by ${[...new Set(fetchable.map((f) => f.tool))].join(", ")}`);

  if (!manifest) {
    if (phrases.length === 0) return { ...UNDECLARED(raw), fetchable };
    say(`invalid manifest — run proceeds undeclared`);
    return { ...UNDECLARED(raw), fetchable };
  }
  say(manifestLogSummary(manifest));
  if (phrases.length && manifest.deliverables.every((d) => d.kind === "show")) {
    say(`show-only query — proceeding despite unresolved scope: ${phrases.length} phrase(s)`);
    phrases = [];
  }
  if (ctx.surface === "foreground" && phrases.length) {
    const key = request.trim();
    const at = askedAt.get(key);
    if (at !== undefined && now() - at < RUN_ANYWAY_WINDOW_MS) {
      // Running anyway skips only the ask: the user's forbids still bind the run.
      askedAt.delete(key);
      say("identical prompt resubmitted inside the run-anyway window — skipping the ask, keeping the manifest");
      phrases = [];
    } else askedAt.set(key, now());
  }
  return { manifest, unresolved: phrases, fetchable, raw };
}

// ---- the lanes that declare ahead of a run

export interface DeclarationSeams {
  adapter: () => ModelAdapter | null;
  /** The tools of a lane: the foreground's, or a background agent's granted autonomous tools. */
  tools: (lane: "foreground" | "background", grants?: readonly string[]) => ReadonlyArray<{ name: string }>;
  /** Answers false when the entry is no longer queued (it ran, or was dropped, while it was being declared). */
  dropQueued: (queueId: string, reason: string) => boolean | void;
  bindQueued: (queueId: string, manifest: RunManifest | null) => void;
  setScheduleManifest: (agentId: string, manifest: RunManifest | null) => void;
  show: (text: string, durationMs?: number) => void;
}

let seams: DeclarationSeams = {
  adapter: () => getActiveAdapter(),
  tools: (lane, grants) => toolDefsForContext(lane === "foreground" ? "interactive" : "autonomous", false, { toolGrants: grants ?? null }),
  dropQueued: () => {},
  bindQueued: () => {},
  setScheduleManifest: () => {},
  show: (text, ms) => toast(text, ms),
};

/** The prompt queue, the schedules and the tool registry plug in here. */
export function setDeclarationSeams(patch: Partial<DeclarationSeams>): void {
  seams = { ...seams, ...patch };
}

export interface StandingAgent {
  id: string;
  instructions: string;
  grants?: readonly string[];
}

/** A background agent's standing manifest: its instructions (and the prompt) with the tools its grants allow. */
export function declareStanding(agent: StandingAgent, prompt?: string, opts: DeclareOptions = {}): Promise<DeclarationResult> {
  const request = prompt?.trim() ? `${agent.instructions}\n\n${prompt}` : agent.instructions;
  return declareManifest(seams.adapter(), request, { surface: "background", tools: seams.tools("background", agent.grants) }, opts);
}

/** Declares a queued prompt; an entry that needs a detail is dropped with the reason "ask-rejected". */
export async function bindQueuedEntry(queueId: string, prompt: string, opts: DeclareOptions = {}): Promise<DeclarationResult> {
  const adapter = seams.adapter();
  if (!adapter) {
    seams.bindQueued(queueId, null);
    return UNDECLARED();
  }
  const d = await declareManifest(adapter, prompt, { surface: "foreground", tools: seams.tools("foreground") }, opts);
  if (d.unresolved.length) {
    if (seams.dropQueued(queueId, "ask-rejected") === false) return d;
    seams.show(
      `Need one detail before running: ${d.unresolved[0]} — "${cut(prompt, 60)}" was not queued. Submit it again to run anyway.`,
    );
    return d;
  }
  seams.bindQueued(queueId, d.manifest);
  return d;
}

export const SCHEDULE_TOAST_MS = 6000;

/** Re-declares a scheduled agent's standing manifest; one that needs a detail clears it. */
export async function rebindScheduleManifest(agentId: string, instructions: string, grants?: readonly string[], opts: DeclareOptions = {}): Promise<DeclarationResult> {
  const d = await declareStanding({ id: agentId, instructions, grants }, undefined, opts);
  if (d.unresolved.length) {
    seams.setScheduleManifest(agentId, null);
    seams.show(`This agent's schedule needs: ${d.unresolved[0]} — edit the instructions to pin it down.`, SCHEDULE_TOAST_MS);
    return d;
  }
  seams.setScheduleManifest(agentId, d.manifest);
  return d;
}

declare global {
  interface HalmTestSeams {
    "agent/declaration/declare": { resetRunAnywayMemory: typeof resetRunAnywayMemory };
  }
}
testSeams("agent/declaration/declare", { resetRunAnywayMemory });
