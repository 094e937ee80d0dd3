// The intent router's classifiers: a small local model first, the hub's
// when the local answer is not confident enough. They never throw to the
// router: every failure is an empty posterior with a rationale.

import { zanuProxy } from "../commands/zanu";
import { errorText, isShell } from "../core/shell";
import { egressAllowed, isLoopbackUrl } from "../net/posture";
import { proxyFetchFor } from "../net/proxyFetch";
import { splitPin } from "./active";
import { daemonBaseUrl } from "./daemon";
import { ZanuError } from "./errors";
import { getZanuHubConfig, getZanuTextTarget } from "./hub";
import { aiSettings } from "./settings";

export interface Candidate {
  id: string;
  description: string;
  examples?: string[];
}
export interface ClassifyRequest {
  prompt: string;
  candidates: Candidate[];
  context?: { surface?: string; recent?: string[]; selection?: string };
}
export interface ClassifyResult {
  posterior: Record<string, number>;
  rationale?: string;
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));
const hubFetch = proxyFetchFor("llm-remote");

function candidateLines(cands: Candidate[]): string {
  return cands
    .map((c, i) => `${i + 1}. ${c.id} — ${c.description}${c.examples?.length ? ` (e.g. ${c.examples.slice(0, 2).map((e) => JSON.stringify(e)).join(", ")})` : ""}`)
    .join("\n");
}

const ROUTING_SYSTEM =
  "You route a user's prompt to one of the listed actions. Call pick_action with calibrated confidence: 0.95 when certain, 0.50 when ambiguous, 0.10 for a guess. Never use an id that is not in the list.";

export class ZanuLlmClient {
  readonly hubUrl: string;
  private token: string;
  private connector: string;
  private model: string;
  private maxTokens: number;
  constructor(o: { hubUrl: string; token: string; connector?: string; model?: string; maxTokens?: number }) {
    if (!o.hubUrl) throw new Error("ZanuLlmClient: hubUrl is required");
    if (!o.token) throw new Error("ZanuLlmClient: token is required");
    this.hubUrl = o.hubUrl.replace(/\/$/, "");
    this.token = o.token;
    this.connector = o.connector ?? "bedrock-claude";
    this.model = o.model ?? "claude-haiku-4-5";
    this.maxTokens = o.maxTokens ?? 96;
  }

  async classify(req: ClassifyRequest): Promise<ClassifyResult> {
    if (req.candidates.length === 0) return { posterior: {}, rationale: "no candidates supplied" };
    const ctx = req.context ?? {};
    const user = [
      `Surface: ${ctx.surface ?? "unknown"}`,
      "Candidates:",
      candidateLines(req.candidates),
      "Call pick_action. When nothing fits, answer low confidence (at most 0.20).",
      ...(ctx.recent?.length ? [`Recent actions: ${ctx.recent.slice(-5).join(", ")}`] : []),
      ...(ctx.selection !== undefined ? [`Selection length: ${ctx.selection.length}`] : []),
      `Prompt: ${JSON.stringify(req.prompt)}`,
    ].join("\n");
    const body = {
      model: this.model,
      max_tokens: this.maxTokens,
      system: ROUTING_SYSTEM,
      tools: [
        {
          name: "pick_action",
          description: "Pick the matching actions with calibrated confidence.",
          input_schema: {
            type: "object",
            properties: {
              picks: {
                type: "array",
                minItems: 1,
                maxItems: 4,
                items: { type: "object", properties: { actionId: { type: "string" }, confidence: { type: "number", minimum: 0, maximum: 1 } }, required: ["actionId", "confidence"] },
              },
              rationale: { type: "string" },
            },
            required: ["picks"],
          },
        },
      ],
      tool_choice: { type: "tool", name: "pick_action" },
      messages: [{ role: "user", content: user }],
    };
    const res = await hubFetch(`${this.hubUrl}/v1/infer/${this.connector}`, {
      method: "POST",
      headers: { "content-type": "application/json", authorization: `Bearer ${this.token}` },
      body: JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new ZanuError(res.status, `Zanu Hub ${res.status}: ${text || "<no body>"}`);
    const v = JSON.parse(text) as Record<string, unknown>;
    if (v.error) {
      const e = v.error as { message?: unknown };
      throw new ZanuError(200, `Zanu Hub upstream error: ${typeof e.message === "string" ? e.message : JSON.stringify(v.error)}`);
    }
    const content = (v.content ?? (v.body as Record<string, unknown> | undefined)?.content) as Array<Record<string, unknown>> | undefined;
    const use = content?.find((b) => b.type === "tool_use" && b.name === "pick_action");
    if (!use) return { posterior: {}, rationale: "zanu response had no tool_use block" };
    const input = (use.input ?? {}) as { picks?: Array<{ actionId?: unknown; confidence?: unknown }>; rationale?: unknown };
    const ids = new Set(req.candidates.map((c) => c.id));
    const posterior: Record<string, number> = {};
    for (const p of input.picks ?? []) {
      if (typeof p.actionId !== "string" || !ids.has(p.actionId)) continue;
      const c = clamp01(typeof p.confidence === "number" ? p.confidence : 0);
      posterior[p.actionId] = Math.max(posterior[p.actionId] ?? 0, c);
    }
    return { posterior, ...(typeof input.rationale === "string" ? { rationale: input.rationale } : {}) };
  }
}

// ---- the local tier ----

const squash = (s: string) => s.toLowerCase().replace(/[._-]/g, "");

/** The candidate a model's id names: exact, else the single one equal ignoring case and separators, else by its last dotted part. */
export function resolveActionId(id: string, cands: Candidate[]): string | null {
  if (cands.some((c) => c.id === id)) return id;
  const loose = cands.filter((c) => squash(c.id) === squash(id));
  if (loose.length === 1) return loose[0].id;
  const tail = id.split(".").pop()!.toLowerCase();
  const byTail = cands.filter((c) => c.id.split(".").pop()!.toLowerCase() === tail);
  return byTail.length === 1 ? byTail[0].id : null;
}

export const isThinkingModel = (m: string) => /^qwen3/i.test(m) || /deepseek/i.test(m) || /-r1/i.test(m);

/** The picks in a local model's reply text. */
export function parseLocalPicks(content: string, cands: Candidate[]): Array<{ id: string; confidence: number }> {
  const text = content.replace(/<think>[\s\S]*?<\/think>/g, "").trim();
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    const m = /\{[\s\S]*\}/.exec(text);
    if (!m) return [];
    try {
      v = JSON.parse(m[0]);
    } catch {
      return [];
    }
  }
  const raw: unknown[] = Array.isArray(v)
    ? v
    : v && typeof v === "object" && Array.isArray((v as { picks?: unknown }).picks)
      ? (v as { picks: unknown[] }).picks
      : v && typeof v === "object" && "actionId" in v
        ? [v]
        : [];
  const out: Array<{ id: string; confidence: number }> = [];
  for (const p of raw) {
    if (out.length >= 2) break;
    const r = p as { actionId?: unknown; confidence?: unknown };
    if (typeof r.actionId !== "string") continue;
    const id = resolveActionId(r.actionId, cands);
    if (!id || out.some((o) => o.id === id)) continue;
    out.push({ id, confidence: typeof r.confidence === "number" && Number.isFinite(r.confidence) ? clamp01(r.confidence) : 0.6 });
  }
  return out;
}

/** The local answer stands when its top is at least 0.65 and leads the second by 0.35. */
export function localAccepted(posterior: Record<string, number>): boolean {
  const v = Object.values(posterior).sort((a, b) => b - a);
  if (v.length === 0) return false;
  return v[0] >= 0.65 && v[0] - (v[1] ?? 0) >= 0.35;
}

export async function classifyLocal(req: ClassifyRequest): Promise<ClassifyResult> {
  const base = daemonBaseUrl();
  const pin = splitPin(aiSettings().activeModels.routing);
  const model = pin?.provider === "zanu-local" && pin.model ? pin.model : "qwen3:1.7b";
  const thinking = isThinkingModel(model);
  const body = {
    model,
    messages: [
      {
        role: "system",
        content:
          'You are a strict router. Answer with exactly one JSON object {"picks": [{"actionId": "<id>", "confidence": <0..1>}]} with at most two picks, using only ids from the list. Never invent an id.',
      },
      { role: "user", content: `Surface: ${req.context?.surface ?? "unknown"}\nCandidates:\n${candidateLines(req.candidates)}\nPrompt: ${req.prompt}` },
    ],
    stream: false,
    response_format: { type: "json_object" },
    temperature: 0,
    max_tokens: thinking ? 256 : 64,
    ...(thinking ? { think: false } : {}),
  };
  const reply = await zanuProxy({ url: `${base}/v1/chat/completions`, token: "", body: JSON.stringify(body), contentType: "application/json" });
  const content = (JSON.parse(reply) as { choices?: Array<{ message?: { content?: unknown } }> }).choices?.[0]?.message?.content;
  const picks = parseLocalPicks(typeof content === "string" ? content : "", req.candidates);
  if (picks.length === 0) return { posterior: {}, rationale: "local llm: no match" };
  return { posterior: Object.fromEntries(picks.map((p) => [p.id, p.confidence])), rationale: `local llm (${model})` };
}

let zeroStreak = 0;
let client: { key: string; client: ZanuLlmClient } | null = null;
let failedAt = -Infinity;

function remoteClient(): ZanuLlmClient | null {
  const cfg = getZanuHubConfig();
  const target = getZanuTextTarget();
  if (!cfg || !target) return null;
  const key = `${cfg.hubUrl}|${target.connector}/${target.model ?? ""}`;
  if (client?.key === key) return client.client;
  if (Date.now() - failedAt < 60000) return null;
  try {
    client = { key, client: new ZanuLlmClient({ hubUrl: cfg.hubUrl, token: cfg.token, connector: target.connector, model: target.model }) };
    return client.client;
  } catch (e) {
    failedAt = Date.now();
    console.warn("[routing-llm] remote client unavailable:", errorText(e));
    return null;
  }
}

/** Local first, then remote; the switches are the router settings'. */
export async function classifyRouting(req: ClassifyRequest, tiers: { local: boolean; remote: boolean }): Promise<ClassifyResult> {
  const remoteAllowed = egressAllowed("llm-remote");
  if (tiers.local && isShell() && (isLoopbackUrl(daemonBaseUrl()) || remoteAllowed)) {
    try {
      const local = await classifyLocal(req);
      const top = Math.max(0, ...Object.values(local.posterior));
      if (top === 0) {
        zeroStreak += 1;
        if (zeroStreak === 3) console.warn("[routing-llm] the local model is not answering (3 empty picks in a row); every prompt falls back to the remote tier");
      } else zeroStreak = 0;
      if (localAccepted(local.posterior)) return local;
    } catch (e) {
      console.warn("[routing-llm] local classify failed:", errorText(e));
    }
  }
  if (!tiers.remote || !remoteAllowed) return { posterior: {}, rationale: "routing-llm: both tiers disabled" };
  const c = remoteClient();
  if (!c) {
    console.info("[routing-llm] no Zanu token available yet");
    return { posterior: {}, rationale: "no Zanu token available yet" };
  }
  try {
    return await c.classify(req);
  } catch (e) {
    console.warn("[routing-llm] remote classify failed:", errorText(e));
    return { posterior: {}, rationale: "remote classify failed" };
  }
}
