// Web search through the hub's search API, the agent tools over it, and the
// research search provider.

import { errorText } from "../core/shell";
import { assertEgress, EgressForbidden, isEgressForbidden } from "../net/posture";
import { proxyFetchFor } from "../net/proxyFetch";
import { ProviderDisabledError, ZanuError } from "./errors";
import { assertHubAllowed, fetchZanuToken, raiseSignedOut } from "./hub";
import { aiSettings, trimUrl, useAiSettings } from "./settings";

export interface SearchResult {
  title: string;
  url: string;
  snippet: string;
  publishedAt?: string;
  score?: number;
  sourceType?: string;
}
export interface HubSearchAnswer {
  query: string;
  results: SearchResult[];
  synthesizedAnswer?: string;
  citationsForAnswer?: unknown[];
  backend: string;
  cached: boolean;
  latencyMs: number;
}
export interface SearchBackend {
  id: string;
  supports: string[];
  estimatedCostPer1kUsd?: number;
  isDefault: boolean;
}
export interface SearchParams {
  query: string;
  mode?: "integrated" | "raw";
  maxResults?: number;
  freshness?: string;
  preferredBackend?: string;
}

export class ZanuSearchUnavailable extends Error {
  constructor(
    readonly reason: "no-hub" | "signed-out",
    message: string,
  ) {
    super(message);
    this.name = "ZanuSearchUnavailable";
  }
}

const webFetch = proxyFetchFor("web");
const hubFetch = proxyFetchFor("hub");

type Rec = Record<string, unknown>;
const pick = (r: Rec, camel: string, snake: string) => r[camel] ?? r[snake];


async function hubAndToken(): Promise<{ hub: string; token: string }> {
  const hub = trimUrl(aiSettings().zanuHubUrl);
  if (!hub) throw new ZanuSearchUnavailable("no-hub", "No Zanu Hub URL is configured — nothing to search against.");
  assertHubAllowed(hub);
  const token = await fetchZanuToken().catch(() => null);
  if (!token) throw new ZanuSearchUnavailable("signed-out", "Not signed in to Zanu — search needs a Zanu account.");
  return { hub, token };
}

export async function searchHub(p: SearchParams): Promise<HubSearchAnswer> {
  assertEgress("web");
  const { hub, token } = await hubAndToken();
  const preferred = p.preferredBackend ?? (aiSettings().zanuSearchProvider.trim() || undefined);
  const body: Rec = { query: p.query, mode: p.mode ?? "integrated" };
  if (p.maxResults !== undefined) body.max_results = Math.min(50, Math.max(1, Math.floor(p.maxResults)));
  if (p.freshness) body.freshness = p.freshness;
  if (preferred) body.preferred_backend = preferred;
  const started = Date.now();
  const res = await webFetch(`${hub}/v1/search`, {
    method: "POST",
    headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new ZanuError(res.status, text.slice(0, 200));
  let v: Rec;
  try {
    v = JSON.parse(text) as Rec;
  } catch {
    throw new ZanuError(200, "malformed search response — no results array");
  }
  if (!Array.isArray(v.results)) throw new ZanuError(200, "malformed search response — no results array");
  const results = (v.results as Rec[])
    .filter((r) => r && typeof r.title === "string" && r.title && typeof r.url === "string" && r.url)
    .map((r) => {
      const out: SearchResult = { title: r.title as string, url: r.url as string, snippet: typeof r.snippet === "string" ? r.snippet : "" };
      const pub = pick(r, "publishedAt", "published_at");
      if (typeof pub === "string") out.publishedAt = pub;
      if (typeof r.score === "number") out.score = r.score;
      const st = pick(r, "sourceType", "source_type");
      if (typeof st === "string") out.sourceType = st;
      return out;
    });
  const answer = pick(v, "synthesizedAnswer", "synthesized_answer");
  const cites = pick(v, "citationsForAnswer", "citations_for_answer");
  const latency = pick(v, "latencyMs", "latency_ms");
  return {
    query: typeof v.query === "string" ? v.query : p.query,
    results,
    ...(typeof answer === "string" ? { synthesizedAnswer: answer } : {}),
    ...(Array.isArray(cites) ? { citationsForAnswer: cites } : {}),
    backend: typeof v.backend === "string" ? v.backend : "unknown",
    cached: v.cached === true,
    latencyMs: typeof latency === "number" ? latency : Date.now() - started,
  };
}

export async function listSearchBackends(): Promise<SearchBackend[]> {
  const { hub, token } = await hubAndToken();
  const res = await hubFetch(`${hub}/v1/search/providers`, { headers: { authorization: `Bearer ${token}` } });
  const text = await res.text();
  if (!res.ok) throw new ZanuError(res.status, text.slice(0, 200));
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    v = null;
  }
  const list = Array.isArray(v) ? v : Array.isArray((v as Rec | null)?.providers) ? ((v as Rec).providers as unknown[]) : null;
  if (!list) throw new ZanuError(200, "malformed providers response — no array");
  return (list as Rec[])
    .filter((r) => r && typeof r.id === "string" && r.id)
    .map((r) => {
      const cost = pick(r, "estimatedCostPer1kUsd", "estimated_cost_per_1k_usd");
      return {
        id: r.id as string,
        supports: Array.isArray(r.supports) ? (r.supports as string[]) : [],
        ...(typeof cost === "number" ? { estimatedCostPer1kUsd: cost } : {}),
        isDefault: pick(r, "isDefault", "is_default") === true,
      };
    });
}

// ---- the agent tools (registered by the agent runtime) ----

function failureText(tool: string, e: unknown): string {
  if (isEgressForbidden(e)) {
    const f = e as EgressForbidden;
    if (f.mode === "offline" || f.kind === "web")
      return "(web search is unavailable — the app is in OFFLINE mode. Everything on-device still works; switch to Online to search the web.)";
    return "(web search is paused — the app is in Local-models mode and the configured Zanu Hub is remote, so your query would leave this machine. Switch to Online, or point Settings → AI Models → Zanu Hub at a local hub.)";
  }
  if (e instanceof ProviderDisabledError) return `(${tool}: ${e.message})`;
  if (e instanceof ZanuSearchUnavailable) {
    if (e.reason === "no-hub") return `(${tool}: no Zanu Hub URL is configured — set one under Settings → AI Models → Zanu Hub.)`;
    raiseSignedOut();
    return `(${tool}: not signed in to Zanu — web search needs a Zanu account. Sign in via Settings → AI Models.)`;
  }
  if (e instanceof ZanuError) {
    if (e.status === 404) return `(${tool}: this Zanu Hub has no search endpoint — it returned 404)`;
    if (e.status === 401 || e.status === 403)
      return `(${tool}: web search is restricted for this Zanu token (HTTP ${e.status}). Tell the user web search is not available to them; do not make up results.)`;
    if (e.status === 429) return `(${tool}: rate-limited by Zanu; try again in a minute)`;
    if (e.status) return `(${tool}: Zanu returned HTTP ${e.status}: ${e.message})`;
  }
  return `(${tool} failed: ${errorText(e)})`;
}

export async function webSearchTool(input: { query?: unknown; mode?: unknown; maxResults?: unknown; freshness?: unknown }): Promise<string> {
  const tool = "agent_tools_web_search_both";
  const query = typeof input.query === "string" ? input.query.trim() : "";
  if (!query) return `(${tool}: query is required)`;
  try {
    const max = typeof input.maxResults === "number" ? Math.min(50, input.maxResults) : 10;
    const fresh = typeof input.freshness === "string" && input.freshness !== "any" ? input.freshness : undefined;
    const r = await searchHub({ query, mode: input.mode === "raw" ? "raw" : "integrated", maxResults: max, ...(fresh ? { freshness: fresh } : {}) });
    if (r.results.length === 0 && !r.synthesizedAnswer) return `(${tool}: no results for "${query}")`;
    const lines: string[] = [];
    if (r.synthesizedAnswer) lines.push("ANSWER:", r.synthesizedAnswer, "");
    lines.push("SOURCES:");
    r.results.forEach((s, i) => {
      lines.push(`[${i + 1}] ${s.title}${s.publishedAt ? ` (${s.publishedAt})` : ""}`, s.url, Array.from(s.snippet).slice(0, 240).join(""));
    });
    lines.push("", `(backend: ${r.backend}${r.cached ? " [cached]" : ""}; ${r.latencyMs}ms)`);
    return lines.join("\n");
  } catch (e) {
    return failureText(tool, e);
  }
}

export async function searchBackendsTool(): Promise<string> {
  const tool = "agent_tools_websearch_backends_both";
  try {
    const list = await listSearchBackends();
    const chosen = aiSettings().zanuSearchProvider.trim();
    const lines = list.map(
      (b) =>
        `- ${b.id}${b.isDefault ? " (hub default" : ""}${chosen === b.id ? (b.isDefault ? ", ACTIVE)" : " (ACTIVE)") : b.isDefault ? ")" : ""} — modes: ${b.supports.join(", ")}${b.estimatedCostPer1kUsd !== undefined ? ` — ~$${b.estimatedCostPer1kUsd}/1k` : ""}`,
    );
    const active = chosen
      ? `Active backend: ${chosen}${list.some((b) => b.id === chosen) ? "" : " (the hub no longer lists it)"}`
      : "Active backend: the hub default";
    return [...lines, active].join("\n");
  } catch (e) {
    return failureText(tool, e);
  }
}

export async function setSearchBackendTool(input: { provider?: unknown }): Promise<string> {
  const tool = "agent_tools_websearch_backend_set_headed";
  const id = typeof input.provider === "string" ? input.provider.trim() : "";
  if (id === "default") {
    useAiSettings.setState({ zanuSearchProvider: "" });
    return "Search backend cleared — agent_tools_web_search_both now uses the hub's default backend.";
  }
  try {
    const list = await listSearchBackends();
    const b = list.find((x) => x.id === id);
    if (!b) return `(${tool}: the hub does not list "${id}" — it offers: ${list.map((x) => x.id).join(", ") || "nothing"})`;
    useAiSettings.setState({ zanuSearchProvider: id });
    return `Search backend set to ${id}${b.isDefault ? " (the hub default)" : ""} — agent_tools_web_search_both will forward it to the hub as preferred_backend.`;
  } catch (e) {
    return failureText(tool, e);
  }
}

// ---- the research search provider ----

export interface ResearchSearchProvider {
  id: string;
  label: string;
  search(query: string, o?: { limit?: number }): Promise<Array<{ title: string; url: string; snippet: string }>>;
}
const NOOP: ResearchSearchProvider = { id: "noop", label: "No live search (AI knowledge only)", search: async () => [] };
let provider: ResearchSearchProvider = NOOP;
export const registerResearchSearchProvider = (p: ResearchSearchProvider) => (provider = p);
export const researchSearchProvider = () => provider;

export const HUB_RESEARCH_PROVIDER: ResearchSearchProvider = {
  id: "zanu-hub",
  label: "Zanu Hub web search",
  async search(query, o = {}) {
    const limit = o.limit ?? 6;
    try {
      const r = await searchHub({ query, mode: "raw", maxResults: limit });
      return r.results.slice(0, limit).map((s) => ({ title: s.title, url: s.url, snippet: s.snippet }));
    } catch (e) {
      if (!(e instanceof ProviderDisabledError || isEgressForbidden(e) || e instanceof ZanuSearchUnavailable))
        console.warn("[research] hub search failed:", errorText(e));
      return [];
    }
  },
};


