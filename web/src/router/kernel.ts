// The routing kernel: registered actions, their examples in a vector index,
// the Tier-0 sources, the optional tiers behind them, and every decision
// traced and counted.

import { fnv1a, HashEmbeddings, type Embedder } from "../ai/embeddings";
import { needsConfirmation } from "../agent/tools/acts";
import { AnnIndex } from "./ann";
import { actionFromTool, actionSpecErrors, ActionSpecError, type DiscoveredTool } from "./actions";
import { BUILD_DEFINES, resolverConstants, surfaceAnnEnabled, type BuildDefines, type ResolverConstants } from "./constants";
import { dispatchable, MaturityBook, tier0Eligible, tier1Eligible } from "./maturity";
import { resolve, servesSurface, type Resolution } from "./resolver";
import { bindResources } from "./resources";
import { StatsBook, tierOf, type RouterStats } from "./stats";
import { correctPrompt, isCompound, looksSensitive, promptHash, wordsOf } from "./text";
import type { ActionSpec, Candidate, Correction, Decision, DispatchContext, ExtractFn, Maturity, MergedCandidate, Trace } from "./types";

export const TRACE_MEMORY = 200;
export const REDACTED = "[redacted]";

export interface Tier1Request {
  prompt: string;
  candidates: Array<{ id: string; description: string; examples: string[] }>;
  context: { surface: string; recent?: string[]; selection?: string };
}
export type Tier1Classifier = (req: Tier1Request) => Promise<{ posterior: Record<string, number> }>;

/** The hook of an intent classifier: none is built, so it stays empty. */
export type IntentClassifier = (prompt: string, actions: ActionSpec[]) => Promise<{ kind: "not-actionable" | "multistep" | "single"; canonical?: string }>;

export type ArgumentExtractor = (action: ActionSpec, prompt: string, known: Record<string, unknown>) => Promise<Record<string, unknown>>;

export interface KernelOptions {
  embedder?: Embedder;
  /** "semantic" for a real embedding model; the hash embedder otherwise. */
  embedderKind?: "semantic" | "hash";
  tier1?: Tier1Classifier | null;
  intent?: IntentClassifier | null;
  extractor?: ArgumentExtractor | null;
  /** Receives each trace and correction as one JSON line (the trace file). */
  traceSink?: ((line: string) => void) | null;
  defines?: BuildDefines;
  now?: () => number;
}

export interface DispatchTiers {
  regex: boolean;
  exact: boolean;
  ann: boolean;
  llm: boolean;
}

export interface DispatchResult {
  decision: Decision;
  trace: Trace;
  candidates: MergedCandidate[];
  perSource: Record<string, Candidate[]>;
  usedTier1: boolean;
  usedIntent: boolean;
  /** The effect policy wants the user asked before this runs. */
  policyGate: boolean;
}

const ALL_TIERS: DispatchTiers = { regex: true, exact: true, ann: true, llm: true };
const FULL = 0.99;
const PARTIAL = 0.92;

interface Compiled {
  re: RegExp;
  extract?: ExtractFn;
}

function compile(def: ActionSpec): Compiled[] {
  return (def.patterns ?? []).map((p) => {
    if (p instanceof RegExp) return { re: p };
    if (typeof p === "string") return { re: new RegExp(p, "i") };
    return { re: p.pattern instanceof RegExp ? p.pattern : new RegExp(p.pattern, "i"), extract: p.extract };
  });
}

const stripEnd = (t: string) => t.trim().replace(/[.!]+$/, "").trim();

/**
 * A match's arguments: its named groups (whether or not the action declares
 * an input schema), then what its extract reads. Null when the extract
 * refuses the match: "delete the Lisbon plan" is no agent's name.
 */
function matchArgs(c: Compiled, m: RegExpMatchArray): Record<string, unknown> | null {
  const named = Object.fromEntries(Object.entries(m.groups ?? {}).filter(([, v]) => v !== undefined));
  if (!c.extract) return named;
  const extracted = c.extract(m);
  return extracted === null ? null : { ...named, ...extracted };
}

export function mergeCandidates(list: Candidate[], fullMatches: ReadonlySet<string>): MergedCandidate[] {
  const out = new Map<string, MergedCandidate>();
  for (const c of list) {
    const m = out.get(c.actionId);
    if (!m) {
      out.set(c.actionId, {
        actionId: c.actionId,
        args: { ...c.args },
        score: c.score,
        sources: [c.source],
        fullMatch: fullMatches.has(c.actionId),
        rationale: c.rationale,
        maturity: c.maturity,
        signalCount: c.signalCount,
      });
      continue;
    }
    if (c.score > m.score) {
      m.score = c.score;
      m.rationale = c.rationale ?? m.rationale;
    }
    for (const [k, v] of Object.entries(c.args)) if (!(k in m.args)) m.args[k] = v;
    if (!m.sources.includes(c.source)) m.sources.push(c.source);
  }
  return [...out.values()];
}

function isEmpty(v: unknown): boolean {
  return v === undefined || v === null || (typeof v === "string" && v.trim() === "");
}

export class Kernel {
  private actions = new Map<string, ActionSpec>();
  private patterns = new Map<string, Compiled[]>();
  private vocabulary = new Set<string>();
  readonly maturity = new MaturityBook();
  private embedder: Embedder;
  private embedderKind: "semantic" | "hash";
  private index: AnnIndex;
  private seeding: Promise<void> = Promise.resolve();
  private corrections = new Map<string, Correction>();
  private traces: Trace[] = [];
  private listeners = new Set<(t: Trace) => void>();
  private stats_ = new StatsBook();
  private counter = 0;
  private constants: ResolverConstants;
  private defines: BuildDefines;
  private now: () => number;
  /** Actions that declared write or delete yet changed nothing. */
  undelivered = 0;
  tier1: Tier1Classifier | null;
  intent: IntentClassifier | null;
  extractor: ArgumentExtractor | null;
  traceSink: ((line: string) => void) | null;
  correctionChannel: ((c: Correction) => void) | null = null;

  constructor(o: KernelOptions = {}) {
    this.embedder = o.embedder ?? new HashEmbeddings(64);
    this.embedderKind = o.embedderKind ?? (o.embedder && !(o.embedder instanceof HashEmbeddings) ? "semantic" : "hash");
    this.defines = o.defines ?? BUILD_DEFINES;
    this.constants = resolverConstants(this.embedderKind, this.defines);
    this.index = new AnnIndex(this.embedder.dimension);
    this.tier1 = o.tier1 ?? null;
    this.intent = o.intent ?? null;
    this.extractor = o.extractor ?? null;
    this.traceSink = o.traceSink ?? null;
    this.now = o.now ?? Date.now;
  }

  get embedderMode(): "semantic" | "hash" {
    return this.embedderKind;
  }

  // ---- the registry

  /** Registers an action; throws ActionSpecError with the rule failures when it is invalid. */
  register(def: ActionSpec, opts: { trusted?: boolean } = {}): void {
    const errors = actionSpecErrors(def);
    if (errors.length > 0) throw new ActionSpecError(String(def.id), errors);
    this.unregister(def.id);
    this.version = null;
    this.actions.set(def.id, def);
    this.patterns.set(def.id, compile(def));
    const effects = def.effects ?? [];
    const state: Maturity = effects.length === 0 || opts.trusted === false ? "quarantined" : def.probationary ? "probationary" : "mature";
    this.maturity.set(def.id, state);
    this.addVocabulary(def);
    this.seedExamples([def]);
  }

  unregister(id: string): void {
    if (!this.actions.has(id)) return;
    const def = this.actions.get(id)!;
    this.version = null;
    this.actions.delete(id);
    this.patterns.delete(id);
    this.maturity.remove(id);
    for (const ex of def.examples) this.index.remove(`${id}::${ex}`);
  }

  getAction = (id: string) => this.actions.get(id);
  listActions = () => [...this.actions.values()];

  private version: string | null = null;
  registryVersion(): string {
    this.version ??= `rv_${fnv1a([...this.actions.keys()].sort().join("\n")).toString(36)}`;
    return this.version;
  }

  /** A connected source's tool as an action: mature from a trusted source with effects, else quarantined. */
  ingestDiscoveredTool(tool: DiscoveredTool, trusted: boolean): ActionSpec {
    const def = actionFromTool(tool);
    this.register(def, { trusted });
    return def;
  }

  private addVocabulary(def: ActionSpec) {
    const texts = [def.id.split(".").pop()!.replace(/_/g, " "), ...def.examples];
    for (const p of this.patterns.get(def.id) ?? []) texts.push(p.re.source.replace(/\\[a-zA-Z]/g, " "));
    for (const t of def.crossSurfaceTriggers ?? []) texts.push(typeof t === "string" ? t : t.source.replace(/\\[a-zA-Z]/g, " "));
    for (const t of texts) for (const w of wordsOf(t)) this.vocabulary.add(w);
  }

  private seedExamples(defs: ActionSpec[]) {
    const perSurface = surfaceAnnEnabled(this.defines);
    const work = async () => {
      for (const def of defs) {
        if (this.actions.get(def.id) !== def) continue;
        const vectors = await this.embedder.embedBatch(def.examples);
        if (this.actions.get(def.id) !== def) continue;
        // A model's dimension is known once it has answered.
        if (this.index.size === 0 && this.index.dimension !== this.embedder.dimension) this.index = new AnnIndex(this.embedder.dimension);
        def.examples.forEach((ex, i) => this.index.upsert(`${def.id}::${ex}`, def.id, vectors[i], perSurface ? def.surface : "*"));
      }
    };
    this.seeding = this.seeding.then(work, work);
  }

  /** Waits for examples still being embedded. */
  settled(): Promise<void> {
    return this.seeding;
  }

  /** Moves the index to a better embedder, in that embedder's dimension. */
  async reseed(embedder: Embedder, kind: "semantic" | "hash" = "semantic"): Promise<void> {
    await this.seeding;
    this.embedder = embedder;
    this.embedderKind = kind;
    this.constants = resolverConstants(kind, this.defines);
    this.index = new AnnIndex(embedder.dimension);
    this.seedExamples([...this.actions.values()]);
    await this.seeding;
  }

  get refusedVectors(): number {
    return this.index.refusedWrites + this.index.refusedQueries;
  }

  // ---- corrections

  private correctionKey = (hash: string, surface: string) => `${hash}\u0000${surface}`;

  /** Applies a correction: the exact source answers it from now on, and the action gets a success signal. */
  recordCorrection(c: { promptHash: string; surface: string; correctActionId: string; source?: string; ts?: number }, opts: { publish?: boolean; persist?: boolean } = {}): Correction {
    const corr: Correction = { promptHash: promptHash(c.promptHash), surface: c.surface, correctActionId: c.correctActionId, ts: c.ts ?? this.now(), source: c.source ?? "click" };
    this.corrections.set(this.correctionKey(corr.promptHash, corr.surface), corr);
    if (opts.persist !== false)
      this.writeLine({ kind: "correction", promptHash: looksSensitive(corr.promptHash) ? REDACTED : corr.promptHash, surface: corr.surface, correctActionId: corr.correctActionId, ts: corr.ts });
    if (opts.publish !== false) this.correctionChannel?.(corr);
    if (this.actions.has(corr.correctActionId)) this.maturity.signal(corr.correctActionId, true, corr.surface);
    return corr;
  }

  listCorrections(): Correction[] {
    return [...this.corrections.values()];
  }

  // ---- traces and statistics

  onTrace(f: (t: Trace) => void): () => void {
    this.listeners.add(f);
    return () => this.listeners.delete(f);
  }
  recentTraces(n = TRACE_MEMORY): Trace[] {
    return this.traces.slice(-n);
  }
  stats(): RouterStats {
    return this.stats_.snapshot();
  }
  resetStats(): void {
    this.stats_ = new StatsBook();
  }

  private writeLine(line: Record<string, unknown>) {
    if (!this.traceSink) return;
    try {
      this.traceSink(JSON.stringify(line));
    } catch (e) {
      console.warn("quorin: trace line not written:", e instanceof Error ? e.message : String(e));
    }
  }

  /** Sets the outcome of a traced decision once its action ran. */
  setOutcome(traceId: string, outcome: string): void {
    const t = this.traces.find((x) => x.id === traceId);
    if (t) t.outcome = outcome;
  }

  // ---- dispatch

  private eligible(id: string, surface: string, tier1: boolean): boolean {
    const a = this.actions.get(id);
    if (!a || !servesSurface(a, surface)) return false;
    const m = this.maturity.get(id, surface);
    return tier1 ? tier1Eligible(m) : tier0Eligible(m);
  }

  private regexSource(prompts: string[], surface: string): { cands: Candidate[]; full: Set<string> } {
    const cands: Candidate[] = [];
    const full = new Set<string>();
    const bares = prompts.map(stripEnd);
    for (const [id, compiled] of this.patterns) {
      if (compiled.length === 0) continue;
      let best: { c: Compiled; args: Record<string, unknown>; whole: boolean } | null = null;
      for (const bare of bares) {
        for (const c of compiled) {
          const m = bare.match(c.re);
          if (!m) continue;
          const args = matchArgs(c, m);
          if (!args) continue;
          const whole = m.index === 0 && m[0].length === bare.length;
          if (whole) {
            best = { c, args, whole };
            break;
          }
          best ??= { c, args, whole };
        }
        if (best?.whole) break;
      }
      // Eligibility is looked up only for actions that matched: most do not.
      if (!best || !this.eligible(id, surface, false)) continue;
      if (best.whole) full.add(id);
      cands.push({ actionId: id, args: best.args, score: best.whole ? FULL : PARTIAL, source: "regex", rationale: `pattern ${best.c.re.source}` });
    }
    return { cands, full };
  }

  private exactSource(prompts: string[], surface: string): Candidate[] {
    for (const p of prompts) {
      const c = this.corrections.get(this.correctionKey(promptHash(p), surface));
      if (c && this.actions.has(c.correctActionId) && dispatchable(this.maturity.get(c.correctActionId, surface)))
        return [{ actionId: c.correctActionId, args: {}, score: FULL, source: "exact", rationale: "user correction" }];
    }
    return [];
  }

  private async annSource(prompt: string, surface: string, k: number, tier1: boolean): Promise<Candidate[]> {
    await this.seeding;
    const q = await this.embedder.embed(prompt);
    return this.index
      .search(q, surface, this.constants.annFloor, k, (id) => this.eligible(id, surface, tier1))
      .map((h) => ({ actionId: h.actionId, args: {}, score: h.score, source: "ann" as const, rationale: `example "${h.key.slice(h.actionId.length + 2)}"` }));
  }

  private withMaturity(list: MergedCandidate[], surface: string): MergedCandidate[] {
    return list.map((c) => ({ ...c, maturity: this.maturity.get(c.actionId, surface), signalCount: this.maturity.signals(c.actionId, surface) }));
  }

  private resolveOn(prompt: string, surface: string, merged: MergedCandidate[]): Resolution {
    return resolve({
      prompt,
      surface,
      candidates: merged,
      action: (id) => this.actions.get(id),
      maturity: (id) => this.maturity.get(id, surface),
      constants: this.constants,
    });
  }

  async dispatch(input: { prompt: string; context: DispatchContext }, opts: { tiers?: Partial<DispatchTiers>; resolverOverride?: Partial<ResolverConstants> } = {}): Promise<DispatchResult> {
    const started = performance.now();
    const tiers = { ...ALL_TIERS, ...opts.tiers };
    const saved = this.constants;
    if (opts.resolverOverride) this.constants = { ...saved, ...opts.resolverOverride };
    try {
      return await this.dispatchInner(input, tiers, started);
    } finally {
      this.constants = saved;
    }
  }

  private async dispatchInner(input: { prompt: string; context: DispatchContext }, tiers: DispatchTiers, started: number): Promise<DispatchResult> {
    const { prompt, context } = input;
    const surface = context.surface || "*";
    const corrected = correctPrompt(prompt, this.vocabulary);
    const texts = corrected.changed ? [corrected.text, prompt.trim()] : [prompt.trim()];

    const [regex, exact, ann] = await Promise.all([
      tiers.regex ? this.regexSource(texts, surface) : { cands: [], full: new Set<string>() },
      tiers.exact ? this.exactSource(texts, surface) : [],
      tiers.ann ? this.annSource(corrected.text, surface, 5, false) : Promise.resolve([]),
    ]);
    const perSource: Record<string, Candidate[]> = { regex: regex.cands, exact, ann, llm: [] };
    let all = [...regex.cands, ...exact, ...ann];
    let merged = this.withMaturity(mergeCandidates(all, regex.full), surface);
    let res = this.resolveOn(corrected.text, surface, merged);
    const decisionAt = performance.now();
    let usedIntent = false;
    let usedTier1 = false;

    if (res.kind === "escalate" && this.intent) {
      usedIntent = true;
      try {
        const verdict = await this.intent(corrected.text, this.listActions().filter((a) => this.eligible(a.id, surface, false)));
        if (verdict.kind === "not-actionable") res = { ...res, kind: "reject", reason: "intent classifier: not actionable" };
        else if (verdict.kind === "single" && verdict.canonical && verdict.canonical !== corrected.text) {
          const again = this.regexSource([verdict.canonical], surface);
          const exact2 = this.exactSource([verdict.canonical], surface);
          const ann2 = tiers.ann ? await this.annSource(verdict.canonical, surface, 5, false) : [];
          merged = this.withMaturity(mergeCandidates([...again.cands, ...exact2, ...ann2], again.full), surface);
          res = this.resolveOn(verdict.canonical, surface, merged);
        }
      } catch (e) {
        console.warn("quorin: intent classifier failed:", e instanceof Error ? e.message : String(e));
      }
    }

    if (res.kind === "escalate" && tiers.llm && this.tier1 && !isCompound(corrected.text)) {
      usedTier1 = true;
      try {
        const near = await this.annSource(corrected.text, surface, 40, true).catch(() => [] as Candidate[]);
        let ids = [...new Set(near.map((c) => c.actionId))].slice(0, 20);
        if (ids.length === 0) ids = this.listActions().filter((a) => this.eligible(a.id, surface, true)).slice(0, 20).map((a) => a.id);
        if (ids.length > 0) {
          const { posterior } = await this.tier1({
            prompt: corrected.text,
            candidates: ids.map((id) => {
              const a = this.actions.get(id)!;
              return { id, description: a.description, examples: a.examples.slice(0, 3) };
            }),
            context: { surface, recent: context.recent, selection: context.selection },
          });
          const llm: Candidate[] = Object.entries(posterior)
            .filter(([id, p]) => p >= 0.05 && ids.includes(id))
            .map(([id, p]) => ({ actionId: id, args: {}, score: p, source: "llm", rationale: "tier-1 classifier" }));
          perSource.llm = llm;
          all = [...all, ...llm];
          merged = this.withMaturity(mergeCandidates(all, regex.full), surface);
          res = this.resolveOn(corrected.text, surface, merged);
        }
      } catch (e) {
        console.warn("quorin: tier-1 classifier failed:", e instanceof Error ? e.message : String(e));
      }
    }

    let policyGate = false;
    if ((res.kind === "dispatch" || res.kind === "preview") && res.primary) {
      const top = res.primary;
      const action = this.actions.get(top.actionId)!;
      const props = action.inputSchema?.properties ?? {};
      // Values read from the corrected prompt keep what the user typed; the extractor reads the raw prompt.
      for (const [k, v] of Object.entries(top.args)) if (typeof v === "string") top.args[k] = this.restoreTyped(v, corrected.restored, prompt);
      const empty = Object.keys(props).filter((k) => isEmpty(top.args[k]));
      if (empty.length > 0 && this.extractor) {
        try {
          const got = await this.extractor(action, prompt, top.args);
          for (const [k, v] of Object.entries(got)) if (isEmpty(top.args[k]) && !isEmpty(v)) top.args[k] = v;
        } catch (e) {
          console.warn("quorin: argument extractor failed:", e instanceof Error ? e.message : String(e));
        }
      }
      await bindResources(action.resources, top.args, { surface, prompt, recent: context.recent });
      policyGate = (action.effects ?? []).some((e) => needsConfirmation(e));
      if (!dispatchable(this.maturity.get(top.actionId, surface))) res = { ...res, kind: "reject", reason: `action ${top.actionId} is ${this.maturity.get(top.actionId, surface)}` };
      else {
        res.spans = spansOf(top.args, prompt);
        const missing = (action.inputSchema?.required ?? []).filter((k) => isEmpty(top.args[k]));
        if (missing.length > 0 && !action.handlesMissing && !action.opensReviewSurface) {
          res = { ...res, kind: "ask", needsArgs: missing, question: missingQuestion(action.label, missing, top.args), reason: `missing required ${missing.join(", ")}` };
        }
      }
    }

    const decision: Decision = { ...res, budget: { latencyMs: performance.now() - started, decisionLatencyMs: decisionAt - started } };
    const trace = this.trace(prompt, context, merged, decision);
    this.stats_.record(tierOf(decision, usedTier1), decision, decision.budget.latencyMs);
    return { decision, trace, candidates: merged, perSource, usedTier1, usedIntent, policyGate };
  }

  private restoreTyped(value: string, restored: Map<string, string>, prompt: string): string {
    let v = value;
    for (const [fixed, typed] of restored) {
      if (!prompt.includes(typed)) continue;
      v = v.replace(new RegExp(`\\b${fixed}\\b`, "gi"), typed);
    }
    return v;
  }

  private trace(prompt: string, context: DispatchContext, candidates: MergedCandidate[], decision: Decision): Trace {
    const ts = this.now();
    const shown = looksSensitive(prompt) ? REDACTED : prompt;
    const t: Trace = {
      id: `t_${ts.toString(36)}_${(this.counter++).toString(36)}`,
      ts,
      prompt: shown,
      context: { surface: context.surface, recent: context.recent ?? [], selectionLen: context.selection?.length ?? 0 },
      candidates,
      decision,
      registryVersion: this.registryVersion(),
    };
    this.traces.push(t);
    if (this.traces.length > TRACE_MEMORY) this.traces.splice(0, this.traces.length - TRACE_MEMORY);
    for (const f of this.listeners) {
      try {
        f(t);
      } catch {
        /* a listener's fault is its own */
      }
    }
    this.writeLine({
      kind: "trace",
      id: t.id,
      ts,
      prompt: shown,
      context: t.context,
      decision: {
        kind: decision.kind,
        actionId: decision.primary?.actionId ?? null,
        args: shown === REDACTED ? {} : (decision.primary?.args ?? {}),
        confidence: decision.confidence,
        margin: decision.margin,
        reason: decision.reason,
      },
      candidates: candidates.map((c) => ({ actionId: c.actionId, score: c.score, source: c.sources.join("+") })),
      registryVersion: t.registryVersion,
      outcome: t.outcome ?? null,
    });
    return t;
  }
}

/** Where each string argument occurs exactly once in the prompt, at word boundaries, 3 characters or more. */
export function spansOf(args: Record<string, unknown>, prompt: string): Record<string, { start: number; end: number }> {
  const out: Record<string, { start: number; end: number }> = {};
  for (const [k, v] of Object.entries(args)) {
    if (typeof v !== "string" || v.length < 3) continue;
    const esc = v.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    const hits = [...prompt.matchAll(new RegExp(`(?<![\\w])${esc}(?![\\w])`, "g"))];
    if (hits.length === 1) out[k] = { start: hits[0].index!, end: hits[0].index! + v.length };
  }
  return out;
}

/** "<label> — what should the <fields> be?" with up to three known values. */
export function missingQuestion(label: string, missing: string[], known: Record<string, unknown>): string {
  const fields = missing.join(" and ");
  const head = label ? `${label} — what should the ${fields} be?` : `What should the ${fields} be?`;
  const have = Object.entries(known)
    .filter(([k, v]) => !missing.includes(k) && !isEmpty(v) && (typeof v === "string" || typeof v === "number" || typeof v === "boolean"))
    .slice(0, 3)
    .map(([k, v]) => `${k}: “${String(v)}”`);
  return have.length > 0 ? `${head} I have ${have.join(", ")}.` : head;
}
