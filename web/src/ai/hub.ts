// The client of the hosted hub, the default provider: requests through the
// core's hub proxy, streamed replies over a per-call channel, the bearer and
// its one refresh after a 401, and the hub's model catalogue.

import { zanuGet, zanuProxy, zanuProxyStream, zanuProxyStreamCancel } from "../commands/zanu";
import { readSecretFile } from "../commands/files";
import { errorText, isShell } from "../core/shell";
import { createPersistedStore } from "../core/storage/persisted";
import { localRemove } from "../core/storage/local";
import { egressAllowed, EgressForbidden, isLoopbackUrl, networkMode } from "../net/posture";
import { openChannelStream } from "../net/stream";
import { ProviderDisabledError, providerToolsRefusal, statusInText, ZanuError, zanuErrorFromFailure } from "./errors";
import { aiSettings, BEARER_CACHE_KEY, isProviderEnabled, LEGACY_TOKEN_CACHES, trimUrl, useAiSettings, type Capability } from "./settings";
import { AnthropicSseParser, dataPayload, LineSplitter, RecentEvents } from "./sse";
import { formatUsage, type AdapterEvent, type ChatMessage, type CompleteOptions, type FinishReason, type ModelAdapter, type ModelRow } from "./types";
import { buildClaudePayload, checkEgressSize, toWireMessages, utf8Bytes, type ClaudePayload } from "./wire";

export interface HubConfig {
  hubUrl: string;
  token: string;
}

export const NEEDS_DESKTOP = "Zanu Hub needs the Halm desktop app — nothing was sent.";

export function getZanuHubConfig(): HubConfig | null {
  const s = aiSettings();
  const hubUrl = trimUrl(s.zanuHubUrl);
  return hubUrl ? { hubUrl, token: s.zanuToken } : null;
}

export function getZanuTextTarget(): { connector: string; model?: string } | null {
  const s = aiSettings();
  const hubUrl = trimUrl(s.zanuHubUrl);
  const connector = s.zanuTextConnector.trim();
  if (!hubUrl || !connector) return null;
  const model = hubDeclaredModel(hubUrl, connector);
  return model ? { connector, model } : { connector };
}

export function assertHubAllowed(url: string): void {
  if (!isProviderEnabled("zanu")) throw new ProviderDisabledError("zanu");
  if (!isLoopbackUrl(url) && !egressAllowed("llm-remote")) throw new EgressForbidden("llm-remote", networkMode());
}

export const isDemoMode = () => {
  try {
    return new URLSearchParams(window.location.search).get("demo") === "1";
  } catch {
    return false;
  }
};

// ---- the hub catalogue ----

export const useHubCatalog = createPersistedStore<{ catalogs: Record<string, ModelRow[]> }>({
  name: "halm-hub-catalog",
  version: 1,
  defaults: { catalogs: {} },
});

export function splitHubRowId(id: string): { connector: string; model?: string } {
  const i = id.indexOf("/");
  return i <= 0 ? { connector: id } : { connector: id.slice(0, i), model: id.slice(i + 1) };
}

function matchingRows(hubUrl: string, connector: string, model?: string): ModelRow[] {
  const rows = useHubCatalog.getState().catalogs[trimUrl(hubUrl)] ?? [];
  if (model) {
    const exact = rows.filter((r) => r.id === `${connector}/${model}`);
    if (exact.length > 0) return exact;
  }
  return rows.filter((r) => r.id === connector || r.id.startsWith(`${connector}/`));
}

export function hubDeclaresVision(hubUrl: string, connector: string, model?: string): boolean {
  return matchingRows(hubUrl, connector, model).some((r) => r.capabilities.includes("vision"));
}

export function hubDeclaredModel(hubUrl: string, connector: string): string | undefined {
  const rows = matchingRows(hubUrl, connector);
  return rows.length === 1 ? splitHubRowId(rows[0].id).model : undefined;
}

function labelCapability(label: string): Capability | null {
  const l = label.toLowerCase();
  if (l.includes("-to-image") || l === "image" || l.includes("image-gen")) return "image";
  if (l.includes("-to-audio") || l === "audio" || l.includes("tts") || l === "audio-to-text" || l.includes("asr") || l.includes("stt") || l === "voice")
    return "audio";
  if (l.startsWith("image-to-text") || l === "vision") return "vision";
  if (l === "text-to-text" || l === "text" || l === "chat" || l === "llm") return "text";
  return null;
}

/** One catalogue row of the hub's /v1/models answer. */
export function hubModelRow(raw: Record<string, unknown>): ModelRow & { labels: string[] } {
  const labels: string[] = [];
  const add = (v: unknown) => {
    if (typeof v === "string") labels.push(v);
  };
  if (Array.isArray(raw.modalities)) raw.modalities.forEach(add);
  const caps = raw.capabilities;
  if (caps && typeof caps === "object" && !Array.isArray(caps)) {
    const inner = (caps as Record<string, unknown>).modalities;
    if (Array.isArray(inner)) inner.forEach(add);
  }
  if (Array.isArray(caps)) caps.forEach(add);
  add(raw.category);
  add(raw.kind);
  const id = String(raw.id ?? "");
  const capabilities: Capability[] = [];
  if (labels.length === 0) {
    const l = id.toLowerCase();
    if (["image", "stability", "dalle", "flux"].some((w) => l.includes(w))) capabilities.push("image");
    else if (["voice", "whisper", "moonshine", "asr"].some((w) => l.includes(w))) capabilities.push("audio");
    else capabilities.push("text");
  } else {
    for (const label of labels) {
      const c = labelCapability(label);
      if (c && !capabilities.includes(c)) capabilities.push(c);
    }
  }
  const display = typeof raw.display_name === "string" && raw.display_name.trim() ? raw.display_name : id;
  const model = typeof raw.model === "string" ? raw.model.trim() : "";
  const row: ModelRow & { labels: string[] } = { id, label: display, capabilities, source: "hub", labels };
  if (model && model !== id) {
    row.id = `${id}/${model}`;
    row.label = `${display} · ${model}`;
  }
  return row;
}

export async function listZanuConnectors(config: HubConfig): Promise<ModelRow[]> {
  assertHubAllowed(config.hubUrl);
  if (!isShell()) throw new ZanuError(0, NEEDS_DESKTOP);
  const token = await resolveToken(config.token);
  let answer: unknown;
  try {
    answer = JSON.parse(await zanuGet(`${config.hubUrl}/v1/models`, token || null));
  } catch (e) {
    console.warn("[zanu] /v1/models failed:", errorText(e));
    return [];
  }
  const a = answer as Record<string, unknown>;
  const list = Array.isArray(answer) ? answer : [a?.models, a?.data, a?.items].find(Array.isArray) ?? [];
  const rows = (list as unknown[]).filter((r) => r && typeof r === "object").map((r) => hubModelRow(r as Record<string, unknown>));
  console.info(
    `[zanu] /v1/models → ${rows.length} model(s):`,
    rows.map((r) => `${r.id}[${r.labels.length ? r.labels.join("|") : "unknown"}] ${r.label}`).join(", "),
  );
  const clean: ModelRow[] = rows.map(({ labels: _labels, ...r }) => r);
  useHubCatalog.setState((s) => ({ catalogs: { ...s.catalogs, [trimUrl(config.hubUrl)]: clean } }));
  return clean;
}

/** Discovers the hub's models once at start-up; any failure is ignored. */
export async function warmHubCatalog(): Promise<void> {
  try {
    const config = getZanuHubConfig();
    if (!config || !isProviderEnabled("zanu") || !isShell()) return;
    const token = await resolveToken(config.token);
    if (!token) return;
    await listZanuConnectors({ ...config, token });
  } catch (e) {
    console.debug("[zanu] catalogue warm-up skipped:", errorText(e));
  }
}

// ---- the bearer ----

type OAuthTokenSource = (force: boolean) => Promise<string | null>;
let oauthSource: OAuthTokenSource | null = null;
/** The sign-in code hands over its token source here; until then OAuth mode resolves none. */
export function setOAuthTokenSource(source: OAuthTokenSource | null): void {
  oauthSource = source;
}
type SignedOutHook = () => void;
let signedOutHook: SignedOutHook | null = null;
/** The sign-in code's signed-out notice; raised where a hub request finds no token. */
export function setSignedOutHook(hook: SignedOutHook | null): void {
  signedOutHook = hook;
}
export function raiseSignedOut(): void {
  signedOutHook?.();
}

let bearerCache: string | null = null;
const BEARER_RE = /^[A-Za-z0-9._-]{16,}$/;
const NONE = "__none__";

export async function getHalmBearer(): Promise<string | null> {
  if (bearerCache !== null) return bearerCache === NONE ? null : bearerCache;
  let text: string | null = null;
  try {
    text = (await readSecretFile("halm-zanu-bearer"))?.trim() ?? null;
  } catch (e) {
    console.debug("[zanu] bearer file unreadable:", errorText(e));
  }
  bearerCache = text && BEARER_RE.test(text) ? text : NONE;
  return bearerCache === NONE ? null : bearerCache;
}

export function clearHalmBearer(): void {
  bearerCache = null;
  localRemove(BEARER_CACHE_KEY);
}

export function clearZanuToken(): void {
  for (const k of LEGACY_TOKEN_CACHES) localRemove(k);
  clearHalmBearer();
}

export async function fetchZanuToken(): Promise<string | null> {
  const own = aiSettings().zanuToken.trim();
  if (own) return own;
  return getHalmBearer();
}

/**
 * The hub bearer for a request of the page's own (not inference): the
 * sign-in token in OAuth mode, else the pasted token or the bearer file.
 * `reread` asks the sign-in for a fresh token and reads the file again,
 * without clearing a pasted token.
 */
export async function hubBearer(reread = false): Promise<string> {
  if (isShell() && aiSettings().zanuAuthMode === "oauth") {
    const t = oauthSource ? await oauthSource(reread).catch(() => null) : null;
    if (t) return t;
  }
  if (reread) bearerCache = null;
  return (await fetchZanuToken().catch(() => null)) ?? "";
}

async function resolveToken(given: string): Promise<string> {
  if (isShell() && aiSettings().zanuAuthMode === "oauth") {
    const t = oauthSource ? await oauthSource(false).catch(() => null) : null;
    if (t) return t;
  }
  if (given.trim() || !isShell()) return given.trim();
  try {
    const t = await fetchZanuToken();
    if (t) {
      useAiSettings.setState({ zanuToken: t });
      return t;
    }
    raiseSignedOut();
  } catch (e) {
    console.warn("[zanu] token resolve failed (request will go out unauthenticated):", errorText(e));
  }
  return "";
}

async function refreshAfter401(): Promise<string> {
  const oauth = aiSettings().zanuAuthMode === "oauth";
  let token: string | null = null;
  if (oauth) token = oauthSource ? await oauthSource(true).catch(() => null) : null;
  else {
    clearZanuToken();
    useAiSettings.setState({ zanuToken: "" });
    token = await resolveToken("");
  }
  if (!token)
    throw new ZanuError(401, oauth ? "Zanu session expired — sign in again." : "Unauthorized — check your Zanu token in Settings.");
  return token;
}

// ---- requests ----

function toB64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode(...bytes.subarray(i, i + 8192));
  return btoa(s);
}

export async function sendHubRequest(
  url: string,
  token: string,
  body: string | Uint8Array,
  o: { contentType?: string; onWireSend?: () => void; sanctioned?: "screenshot" } = {},
): Promise<string> {
  assertHubAllowed(url);
  if (typeof body === "string") checkEgressSize("hub-fetch", utf8Bytes(body), body, o.sanctioned);
  if (!isShell()) throw new ZanuError(0, NEEDS_DESKTOP);
  const binary = typeof body !== "string";
  const wire = binary ? toB64(body) : body;
  o.onWireSend?.();
  try {
    return await zanuProxy({ url, token, body: wire, ...(o.contentType ? { contentType: o.contentType } : {}), ...(binary ? { bodyB64: true } : {}) });
  } catch (e) {
    throw zanuErrorFromFailure(errorText(e));
  }
}

const inferUrl = (hubUrl: string, connector: string) => `${trimUrl(hubUrl)}/v1/infer/${connector}`;

function bedrockMessage(reply: string): string | null {
  if (!/^\{\s*"message"/.test(reply.trimStart().slice(0, 30))) return null;
  try {
    const v = JSON.parse(reply) as { message?: unknown };
    return typeof v.message === "string" && v.message !== "" ? v.message : null;
  } catch {
    return null;
  }
}

async function withRefresh<T>(token: string, run: (token: string) => Promise<T>): Promise<T> {
  try {
    return await run(token);
  } catch (e) {
    if (!(e instanceof ZanuError) || e.status !== 401 || !isShell()) throw e;
    return run(await refreshAfter401());
  }
}

export async function zanuInfer(config: HubConfig, connector: string, body: string): Promise<string> {
  const token = await resolveToken(config.token);
  return withRefresh(token, (t) => sendHubRequest(inferUrl(config.hubUrl, connector), t, body));
}

export async function zanuInferRaw(config: HubConfig, connector: string, bytes: Uint8Array): Promise<string> {
  const token = await resolveToken(config.token);
  return withRefresh(token, (t) => sendHubRequest(inferUrl(config.hubUrl, connector), t, bytes, { contentType: "application/octet-stream" }));
}

/** The text parts of a Messages reply, or null when the reply is not one. */
export function replyTextParts(reply: string): string | null {
  try {
    const v = JSON.parse(reply) as { content?: Array<{ type?: string; text?: string }> };
    if (v && Array.isArray(v.content)) return v.content.filter((b) => b.type === "text").map((b) => b.text ?? "").join("").trim();
  } catch {
    // a plain text answer
  }
  return null;
}

export async function zanuInferClaude(config: HubConfig, connector: string, messages: ChatMessage[], options: CompleteOptions = {}): Promise<string> {
  const token = await resolveToken(config.token);
  const { messages: wire, carriedImage } = toWireMessages(messages, true);
  const body = JSON.stringify(buildClaudePayload(wire, options));
  return withRefresh(token, async (t) => {
    const reply = await sendHubRequest(inferUrl(config.hubUrl, connector), t, body, {
      contentType: "application/json",
      onWireSend: options.onWireSend,
      sanctioned: carriedImage ? "screenshot" : undefined,
    });
    const m = bedrockMessage(reply);
    if (m !== null) throw new ZanuError(502, `Zanu/Bedrock: ${m}`);
    return reply;
  });
}

/** The events of one streamed reply; `yielded` tells the retry whether any event left. */
export async function* readAnthropicStream(
  reader: ReturnType<typeof openChannelStream>,
  tag: string,
  state: { yielded: number; parser: AnthropicSseParser; recent: RecentEvents; done: boolean },
): AsyncGenerator<AdapterEvent> {
  const lines = new LineSplitter();
  outer: for await (const chunk of reader.chunks) {
    if (typeof chunk !== "string") continue;
    for (const line of lines.push(chunk)) {
      const payload = dataPayload(line);
      if (payload === null) continue;
      if (payload === "[DONE]") {
        state.done = true;
        break outer;
      }
      let ev: Record<string, unknown>;
      try {
        ev = JSON.parse(payload) as Record<string, unknown>;
      } catch {
        state.recent.note("unparsed", payload);
        continue;
      }
      const type = typeof ev.type === "string" ? ev.type : "?";
      state.recent.note(type, payload);
      if (type === "message_stop") {
        state.done = true;
        break outer;
      }
      for (const out of state.parser.feed(ev)) {
        state.yielded += 1;
        yield out;
      }
      if (type === "message_start" || type === "message_delta") {
        state.yielded += 1;
        yield { type: "usage", usage: { ...state.parser.usage } };
      }
    }
  }
  void tag;
}

async function* hubStream(
  url: string,
  token: string,
  payload: ClaudePayload,
  o: { onWireSend?: () => void; sanctioned?: "screenshot"; signal?: AbortSignal },
): AsyncGenerator<AdapterEvent> {
  assertHubAllowed(url);
  if (!isShell()) throw new ZanuError(0, NEEDS_DESKTOP);
  const body = JSON.stringify({ ...payload, stream: true });
  const bytes = utf8Bytes(body);
  console.info(`[zanu-stream] POST ${url} stream=true bytes=${bytes}`);
  checkEgressSize("hub-claude-stream", bytes, body, o.sanctioned);
  let current = token;
  for (let attempt = 0; ; attempt++) {
    o.onWireSend?.();
    const started = Date.now();
    let firstAt = 0;
    const reader = openChannelStream(
      (onChunk, streamId) => zanuProxyStream({ url, token: current, body, contentType: "application/json", streamId, onChunk: onChunk as never }),
      { signal: o.signal, cancel: zanuProxyStreamCancel },
    );
    const state = { yielded: 0, parser: new AnthropicSseParser(), recent: new RecentEvents(), done: false };
    let events = 0;
    try {
      for await (const ev of readAnthropicStream(reader, "zanu-stream", state)) {
        if (events === 0) firstAt = Date.now();
        events += 1;
        yield ev;
      }
    } finally {
      const failure = reader.failure();
      console.info(
        `[zanu-stream] end: events=${events} ttfb=${firstAt ? firstAt - started : -1}ms total=${Date.now() - started}ms done=${state.done} ` +
          `eof=${reader.reachedEof()} usage=${formatUsage(state.parser.usage)}` +
          (state.done ? "" : ` failure=${(failure ?? "").slice(0, 120)} ${state.recent.describe()}`),
      );
    }
    if (state.done) return;
    const failure = reader.failure();
    const status = statusInText(failure ?? "");
    if (status === 401 && state.yielded === 0 && attempt === 0) {
      current = await refreshAfter401();
      continue;
    }
    throw new ZanuError(
      status,
      `${failure ?? "stream read: connection closed before the response completed (no message_stop)"} — ${state.recent.describe()}`,
    );
  }
}

export function createZanuAdapter(hubUrl: string, token: string, connector: string, model?: string): ModelAdapter {
  const url = inferUrl(hubUrl, connector);
  const base: CompleteOptions = model ? { model } : {};
  return {
    id: "zanu",
    name: `Zanu Hub — ${connector}${model ? `/${model}` : ""}`,
    get supportsVision() {
      return hubDeclaresVision(hubUrl, connector, model);
    },
    ...(model ? { model } : {}),
    async listModels() {
      return listZanuConnectors({ hubUrl: trimUrl(hubUrl), token });
    },
    async *complete(messages, options = {}): AsyncGenerator<string, FinishReason | undefined> {
      if (options.providerTools?.length) throw providerToolsRefusal("zanu", options.providerTools.length);
      const turns = messages.filter((m) => m.role === "user" || m.role === "assistant").map((m) => ({ role: m.role, content: m.content }));
      const payload = buildClaudePayload(turns, { ...base, system: options.system, maxTokens: options.maxTokens });
      const t = await resolveToken(token);
      let reason: FinishReason | undefined;
      for await (const ev of hubStream(url, t, payload, { onWireSend: options.onWireSend, signal: options.signal })) {
        if (ev.type === "text") yield ev.delta;
        else if (ev.type === "finish") reason = ev.reason;
      }
      return reason;
    },
    async *completeWithTools(messages, options = {}) {
      if (options.providerTools?.length) throw providerToolsRefusal("zanu", options.providerTools.length);
      const { messages: wire, carriedImage } = toWireMessages(messages, true);
      const payload = buildClaudePayload(wire, { ...base, system: options.system, maxTokens: options.maxTokens, tools: options.tools });
      console.info(`[zanu] completeWithTools path=STREAM connector=${connector} model=${model ?? "(default)"}`);
      const t = await resolveToken(token);
      yield* hubStream(url, t, payload, {
        onWireSend: options.onWireSend,
        sanctioned: carriedImage ? "screenshot" : undefined,
        signal: options.signal,
      });
    },
  };
}
