// Agents on the sibling product's hub: publishing an agent (its manifest and,
// with a corpus, its bundle), the review shown before installing one, and the
// install itself. Bundles cross the core's text proxy as Base64, which the hub
// is told by a header each way.
//
// What comes from the hub is someone else's: an installed agent gets no act
// grants, never the system tier, and only the tools the user picks in the
// review; the metadata comment is read with JSON.parse and only its listed
// fields are used.

import { botPack, botUnpack, type BotPackResult } from "../commands/agent";
import { errorText } from "../core/shell";
import { aiSettings, isProviderEnabled, trimUrl } from "../ai/settings";
import { getZanuTextTarget, hubBearer } from "../ai/hub";
import { ProviderDisabledError } from "../ai/errors";
import { egressBlocked } from "../net/posture";
import { proxyFetchFor } from "../net/proxyFetch";
import { registeredToolNames } from "../agent/tools/registry";
import { hubAgentId } from "./bots";
import { ensureBotFolder } from "./corpus";
import { renameTool } from "./permissions";
import { agentById, createAgent, type Agent } from "./store";

export const NEEDS_CONNECTOR = "Publishing needs a configured Zanu Hub connector (Settings → AI Models).";
export const METADATA_MARKER = "<!-- halm:metadata: ";
const METADATA_END = " -->";
export const STRIPPED_MCP = "expose-as-MCP-tool (re-enable manually if intended)";
export const STRIPPED_CORPUS = "corpus binding (re-attach your own folder after install)";

export interface ZanuManifest {
  id: string;
  display_name: string;
  description: string;
  llm: { connector: string };
  tools: { allowed: string[] };
  limits: { max_iterations: number; timeout_seconds: number; max_tool_calls_per_step: number };
  prompt: { system: string };
  expose_mcp: boolean;
}

const hubFetch = proxyFetchFor("hub");

function hubUrl(): string | null {
  return trimUrl(aiSettings().zanuHubUrl) || null;
}

/**
 * One request to the hub with its bearer; a 401 is retried once after the
 * token is read again. Answers the status and the body text; 404 is left to
 * the caller, every other failure throws with the hub's words.
 */
export async function zanuRequest(
  method: string,
  path: string,
  o: { body?: string; headers?: Record<string, string> } = {},
): Promise<{ status: number; text: string }> {
  const base = hubUrl();
  if (!base) throw new Error(NEEDS_CONNECTOR);
  if (!isProviderEnabled("zanu")) throw new ProviderDisabledError("zanu");
  const send = async (bearer: string) => {
    const headers: Record<string, string> = { ...(o.headers ?? {}) };
    if (bearer) headers.authorization = `Bearer ${bearer}`;
    const res = await hubFetch(`${base}${path}`, { method, headers, ...(o.body !== undefined ? { body: o.body } : {}) });
    return { status: res.status, text: await res.text() };
  };
  let r = await send(await hubBearer());
  if (r.status === 401) r = await send(await hubBearer(true));
  if (r.status === 403) throw new Error(`Zanu ${method} ${path} → 403: this needs an upgraded Zanu token — paste your Zanu token in Settings.`);
  if (r.status !== 404 && (r.status < 200 || r.status >= 300)) throw new Error(`Zanu ${method} ${path} → ${r.status}: ${r.text.slice(0, 400)}`);
  return r;
}

const agentPath = (id: string) => `/v1/agents/${encodeURIComponent(id)}`;
const notFound = (method: string, path: string) => new Error(`Zanu ${method} ${path} → 404: not found`);

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/** The hub's published agents; nothing while the hub is switched off or the network posture keeps it out. */
export async function zanuListAgents(): Promise<ZanuManifest[]> {
  const base = hubUrl();
  if (!base || !isProviderEnabled("zanu") || egressBlocked(base, "hub")) return [];
  const r = await zanuRequest("GET", "/v1/agents");
  if (r.status === 404) return [];
  const v = parseJson(r.text) as Record<string, unknown> | unknown[] | null;
  const list = Array.isArray(v) ? v : Array.isArray(v?.agents) ? v.agents : Array.isArray(v?.items) ? v.items : [];
  return (list as unknown[]).filter((m): m is ZanuManifest => !!m && typeof m === "object" && typeof (m as ZanuManifest).id === "string");
}

export async function zanuGetAgent(id: string): Promise<ZanuManifest | null> {
  const r = await zanuRequest("GET", agentPath(id));
  if (r.status === 404) return null;
  const v = parseJson(r.text);
  return v && typeof v === "object" && !Array.isArray(v) ? (v as ZanuManifest) : null;
}

export async function zanuPutAgent(manifest: ZanuManifest): Promise<void> {
  const path = agentPath(manifest.id);
  const r = await zanuRequest("PUT", path, { body: JSON.stringify(manifest), headers: { "content-type": "application/json" } });
  if (r.status === 404) throw notFound("PUT", path);
}

export async function zanuDeleteAgent(id: string): Promise<void> {
  const path = agentPath(id);
  const r = await zanuRequest("DELETE", path);
  if (r.status === 404) throw notFound("DELETE", path);
}

// ---- the manifest

interface Metadata {
  mode?: string;
  corpus?: { mode: string };
  welcomeMessage?: string;
  suggestedQuestions?: string[];
  toolbox?: string[];
}

/** The JSON of the metadata with "<" and ">" escaped, so no text of the agent can close the comment early. */
const commentSafe = (json: string) => json.replace(/</g, "\\u003c").replace(/>/g, "\\u003e");

export function buildManifest(a: Agent, connector: string, hubId: string): ZanuManifest {
  const chars = Array.from(a.instructions);
  const head = chars.length > 80 ? `${chars.slice(0, 80).join("")}…` : a.instructions;
  // The corpus goes by its mode only: a linked folder's path is of this
  // machine and is stripped on install anyway.
  const meta: Metadata = {};
  if (a.mode) meta.mode = a.mode;
  if (a.corpus && a.corpus.mode !== "none") meta.corpus = { mode: a.corpus.mode };
  if (a.welcomeMessage) meta.welcomeMessage = a.welcomeMessage;
  if (a.suggestedQuestions?.length) meta.suggestedQuestions = a.suggestedQuestions;
  if (a.toolGrants?.length) meta.toolbox = a.toolGrants;
  const comment = Object.keys(meta).length ? `\n\n${METADATA_MARKER}${commentSafe(JSON.stringify(meta))}${METADATA_END}` : "";
  return {
    id: hubId,
    display_name: a.name,
    description: `Halm-published bot. Local instructions: "${head}"${comment}`,
    llm: { connector },
    tools: { allowed: [] },
    limits: { max_iterations: 20, timeout_seconds: 120, max_tool_calls_per_step: 3 },
    prompt: { system: a.instructions },
    expose_mcp: !!a.exposeMcp,
  };
}

/** The metadata comment of a description, read as JSON; anything else there is ignored. */
export function readMetadata(description: unknown): Metadata {
  if (typeof description !== "string") return {};
  const at = description.indexOf(METADATA_MARKER);
  if (at < 0) return {};
  const from = at + METADATA_MARKER.length;
  const end = description.indexOf(METADATA_END, from);
  if (end < 0) return {};
  const v = parseJson(description.slice(from, end));
  if (!v || typeof v !== "object" || Array.isArray(v)) return {};
  const o = v as Record<string, unknown>;
  const strings = (x: unknown) => (Array.isArray(x) ? x.filter((s): s is string => typeof s === "string") : undefined);
  const out: Metadata = {};
  if (typeof o.mode === "string") out.mode = o.mode;
  const c = o.corpus as Record<string, unknown> | undefined;
  if (c && typeof c === "object" && typeof c.mode === "string") out.corpus = { mode: c.mode };
  if (typeof o.welcomeMessage === "string") out.welcomeMessage = o.welcomeMessage;
  const sq = strings(o.suggestedQuestions);
  if (sq) out.suggestedQuestions = sq;
  const tb = strings(o.toolbox);
  if (tb) out.toolbox = tb;
  return out;
}

// ---- publishing

export interface PublishPlan {
  agentId: string;
  manifest: ZanuManifest;
  /** The packed bundle when the agent has a corpus. */
  bundle: BotPackResult | null;
}

export interface PublishOutcome {
  id: string;
  bundleBytes: number | null;
  /** Why the bundle did not upload (the manifest is published all the same). */
  bundleError?: string;
}

/** Everything that would leave the machine, built before anything is sent, so the user can be asked. */
export async function planPublish(agentId: string): Promise<PublishPlan> {
  const connector = getZanuTextTarget()?.connector;
  if (!hubUrl() || !connector) throw new Error(NEEDS_CONNECTOR);
  const a = agentById(agentId);
  if (!a) throw new Error(`publishAgentToZanu: no agent ${agentId}`);
  const manifest = buildManifest(a, connector, hubAgentId(a.name, a.id));
  let bundle: BotPackResult | null = null;
  if (a.corpus && a.corpus.mode !== "none") {
    await ensureBotFolder(a);
    bundle = await botPack(a.id, { mode: a.corpus.mode, source: a.corpus.source ?? null });
  }
  return { agentId, manifest, bundle };
}

export async function publishPlanned(plan: PublishPlan): Promise<PublishOutcome> {
  await zanuPutAgent(plan.manifest);
  if (!plan.bundle) return { id: plan.manifest.id, bundleBytes: null };
  const path = `${agentPath(plan.manifest.id)}/bundle`;
  try {
    const r = await zanuRequest("PUT", path, {
      body: plan.bundle.bundleB64,
      headers: { "content-type": "application/gzip", "X-Halm-Body-B64": "true" },
    });
    if (r.status === 404) throw notFound("PUT", path);
    return { id: plan.manifest.id, bundleBytes: plan.bundle.bundleBytes };
  } catch (e) {
    console.warn("[publishAgentToZanu] bundle upload failed (manifest still published):", errorText(e));
    return { id: plan.manifest.id, bundleBytes: null, bundleError: errorText(e) };
  }
}

// ---- review and install

export interface ZanuReview {
  hubId: string;
  name: string;
  instructions: string;
  mode: "chat" | "autonomous";
  /** Requested tools this build has (after renames), offered for the toolbox. */
  requestedTools: string[];
  /** Requested tools this build does not have. */
  unavailableTools: string[];
  /** What the install leaves out. */
  stripped: string[];
  welcomeMessage?: string;
  suggestedQuestions?: string[];
}

export function reviewManifest(m: ZanuManifest, known: ReadonlySet<string> = registeredToolNames()): ZanuReview {
  const meta = readMetadata(m.description);
  const asked = meta.toolbox ?? (Array.isArray(m.tools?.allowed) ? m.tools.allowed.filter((t): t is string => typeof t === "string") : []);
  const renamed = [...new Set(asked.map(renameTool))];
  const stripped: string[] = [];
  if (m.expose_mcp === true) stripped.push(STRIPPED_MCP);
  if (meta.corpus && meta.corpus.mode !== "none") stripped.push(STRIPPED_CORPUS);
  const name = typeof m.display_name === "string" && m.display_name.trim() ? m.display_name.trim() : m.id;
  return {
    hubId: m.id,
    name,
    instructions: typeof m.prompt?.system === "string" ? m.prompt.system : "",
    mode: meta.mode === "chat" ? "chat" : "autonomous",
    requestedTools: renamed.filter((t) => known.has(t)),
    unavailableTools: renamed.filter((t) => !known.has(t)),
    stripped,
    ...(meta.welcomeMessage ? { welcomeMessage: meta.welcomeMessage } : {}),
    ...(meta.suggestedQuestions?.length ? { suggestedQuestions: meta.suggestedQuestions } : {}),
  };
}

export async function reviewZanuAgent(hubId: string): Promise<ZanuReview> {
  const m = await zanuGetAgent(hubId);
  if (!m) throw new Error(`no agent "${hubId}" on the hub`);
  return reviewManifest(m);
}

export interface InstallOutcome {
  agent: Agent;
  bundle: "none" | "installed" | "failed";
  filesExtracted?: number;
  error?: string;
}

/** Creates the imported agent with the tools the user chose, then fetches its bundle, if any. */
export async function installAgentFromZanu(review: ZanuReview, chosenTools: readonly string[]): Promise<InstallOutcome> {
  if (!review.instructions.trim()) throw new Error("installAgentFromZanu: the hub agent has no instructions");
  const offered = new Set(review.requestedTools);
  const agent = createAgent({
    name: review.name,
    instructions: review.instructions,
    mode: review.mode,
    origin: "imported",
    toolGrants: chosenTools.filter((t) => offered.has(t)),
    ...(review.welcomeMessage ? { welcomeMessage: review.welcomeMessage } : {}),
    ...(review.suggestedQuestions ? { suggestedQuestions: review.suggestedQuestions } : {}),
  });
  const path = `${agentPath(review.hubId)}/bundle`;
  try {
    const r = await zanuRequest("GET", path, { headers: { "X-Halm-Response-B64": "true" } });
    if (r.status === 404) return { agent, bundle: "none" };
    const unpacked = await botUnpack(agent.id, r.text.trim());
    return { agent, bundle: "installed", filesExtracted: unpacked.filesExtracted };
  } catch (e) {
    console.warn("[installAgentFromZanu] bundle download failed (the agent is installed without it):", errorText(e));
    return { agent, bundle: "failed", error: errorText(e) };
  }
}
