// The AI settings: which providers exist, how they are reached, which model
// serves each role. Keys and tokens live in the credential store and in
// memory; the stored record keeps only whether each one is there and its
// last four characters.

import { BUILD_HUB_URL } from "../core/build";
import { errorText } from "../core/shell";
import { createPersistedStore } from "../core/storage/persisted";
import { localGet, localRemove } from "../core/storage/local";
import { toast } from "../core/toast";
import { credentialFailureText, getCredential, putCredential, type CredentialOutcome } from "./credentials";

export const AI_SETTINGS_KEY = "halm-ai-settings";
export const AI_SETTINGS_VERSION = 17;

export type ProviderId = "zanu" | "zanu-local" | "anthropic" | "openai" | "gemini";
export type DirectProvider = "anthropic" | "openai" | "gemini";
export type ModelRole = "routing" | "intelligent" | "image" | "voice" | "embedding";
export type Capability = "text" | "vision" | "image" | "audio" | "embedding";

export const PROVIDER_LABELS: Readonly<Record<ProviderId, string>> = {
  zanu: "Zanu Hub",
  "zanu-local": "Zanu (local)",
  anthropic: "Anthropic",
  openai: "OpenAI",
  gemini: "Gemini",
};
export const DIRECT_PROVIDERS: readonly DirectProvider[] = ["anthropic", "openai", "gemini"];
export const MODEL_ROLES: readonly ModelRole[] = ["routing", "intelligent", "image", "voice", "embedding"];
export const ROLE_CAPABILITY: Readonly<Record<ModelRole, Capability>> = {
  routing: "text",
  intelligent: "text",
  image: "image",
  voice: "audio",
  embedding: "embedding",
};

/** Credential-store accounts of the secrets this record used to hold. */
export const SECRET_ACCOUNTS = {
  apiKey: (p: DirectProvider) => `ai:${p}`,
  hubKey: "ai:zanu-key",
  voice: "ai:voice",
} as const;

export interface SecretHint {
  present: boolean;
  last4: string;
}

export type ActiveModels = Record<ModelRole, string>;

export interface HistoryEntry {
  id: string;
  prompt: string;
  context: string;
  response: string;
  timestamp: number;
}

export interface AiSettings {
  provider: string;
  voiceAiUrl: string;
  zanuHubUrl: string;
  zanuLocalUrl: string;
  zanuLocalModel: string;
  zanuAuthMode: "key" | "oauth";
  zanuTextConnector: string;
  zanuSearchProvider: string;
  zanuVoiceConnector: string;
  voiceMode: string;
  voiceTranscribeBackend: string;
  agentContextEnabled: boolean;
  agentContextMaxBytes: number;
  activeModels: ActiveModels;
  providerEnabled: Partial<Record<string, boolean>>;
  /** Present flag and last four characters of each stored secret, by account. */
  secretHints: Record<string, SecretHint>;
}

/** In memory only: the secrets themselves and the state of the current run. */
export interface AiSession {
  apiKeys: Partial<Record<DirectProvider, string>>;
  /** The hub bearer: the static key in key mode, the sign-in token in OAuth mode. */
  zanuToken: string;
  /** The static key, kept aside while signed in with OAuth. */
  zanuApiKey: string;
  voiceToken: string;
  status: "idle" | "streaming" | "complete" | "error";
  streamedText: string;
  errorMessage: string;
  history: HistoryEntry[];
  isAgentRun: boolean;
}

export type AiState = AiSettings & AiSession;

export const EMPTY_ROLES: ActiveModels = { routing: "", intelligent: "", image: "", voice: "", embedding: "" };

export const AI_DEFAULTS: AiSettings = {
  provider: "zanu",
  voiceAiUrl: BUILD_HUB_URL,
  zanuHubUrl: BUILD_HUB_URL,
  zanuLocalUrl: "",
  zanuLocalModel: "qwen3:8b",
  zanuAuthMode: "key",
  zanuTextConnector: "bedrock-claude",
  zanuSearchProvider: "",
  zanuVoiceConnector: "moonshine",
  voiceMode: "transcribe",
  voiceTranscribeBackend: "local",
  agentContextEnabled: true,
  agentContextMaxBytes: 5000,
  activeModels: EMPTY_ROLES,
  providerEnabled: {},
  secretHints: {},
};

const SESSION_DEFAULTS: AiSession = {
  apiKeys: {},
  zanuToken: "",
  zanuApiKey: "",
  voiceToken: "",
  status: "idle",
  streamedText: "",
  errorMessage: "",
  history: [],
  isAgentRun: false,
};

export const LEGACY_TOKEN_CACHES = ["halm-zanu-token-cache-v3", "halm-zanu-token-cache-v2", "halm-zanu-token-cache"];
export const BEARER_CACHE_KEY = "halm-zanu-bearer-cache";

/** Secrets found in an older record, on their way to the credential store. */
let pendingSecrets: Array<[string, string]> = [];
let migrated = false;

type Rec = Record<string, unknown>;
const text = (v: unknown) => (typeof v === "string" ? v : "");

/** Upgrades a stored record of an older version; secrets leave it for the credential store. */
export function migrateAiSettings(stored: unknown, from: number): { state: Partial<AiSettings>; secrets: Array<[string, string]> } {
  const s: Rec = { ...((stored && typeof stored === "object" ? stored : {}) as Rec) };
  if (from < 6) {
    s.provider = "zanu";
    s.zanuHubUrl = BUILD_HUB_URL;
    s.zanuTextConnector = "bedrock-claude";
    s.zanuVoiceConnector = "moonshine";
  }
  if (from < 7) s.zanuToken = "";
  if (from < 9) s.voiceToken = "";
  if (from < 10) s.voiceMode = "transcribe";
  if (from < 11) s.voiceTranscribeBackend = "moonshine";
  if (from < 12) {
    s.agentContextEnabled = true;
    s.agentContextMaxBytes = 5000;
  }
  if (from < 13) {
    if (s.provider === "ollama") s.provider = "zanu";
    if (s.voiceTranscribeBackend === "moonshine") s.voiceTranscribeBackend = "local";
    delete s.ollamaUrl;
    delete s.ollamaModel;
    delete s.localVoiceModel;
  }
  if (from < 14) {
    s.zanuAuthMode = "key";
    s.zanuApiKey = s.zanuToken;
  }
  if (from < 15) {
    const purged = new Set<string>();
    for (const k of LEGACY_TOKEN_CACHES) {
      const v = localGet(k);
      if (v) {
        purged.add(v.trim());
        try {
          const parsed = JSON.parse(v) as { token?: unknown };
          if (typeof parsed?.token === "string") purged.add(parsed.token.trim());
        } catch {
          // a plain token text
        }
      }
      localRemove(k);
    }
    if (purged.has(text(s.zanuToken).trim())) s.zanuToken = "";
    if (purged.has(text(s.zanuApiKey).trim())) s.zanuApiKey = "";
  }
  if (from < 16) delete s.zanuTextModel;
  const secrets: Array<[string, string]> = [];
  if (from < 17) {
    const keys = (s.apiKeys && typeof s.apiKeys === "object" ? s.apiKeys : {}) as Rec;
    for (const p of DIRECT_PROVIDERS) if (text(keys[p]).trim()) secrets.push([SECRET_ACCOUNTS.apiKey(p), text(keys[p]).trim()]);
    // In key mode the token is the static key; a sign-in token is never kept.
    const hubKey = text(s.zanuApiKey).trim() || (s.zanuAuthMode !== "oauth" ? text(s.zanuToken).trim() : "");
    if (hubKey) secrets.push([SECRET_ACCOUNTS.hubKey, hubKey]);
    if (text(s.voiceToken).trim()) secrets.push([SECRET_ACCOUNTS.voice, text(s.voiceToken).trim()]);
    delete s.apiKeys;
    delete s.zanuToken;
    delete s.zanuApiKey;
    delete s.voiceToken;
    const hints: Record<string, SecretHint> = {};
    for (const [account, secret] of secrets) hints[account] = hintOf(secret);
    s.secretHints = hints;
  }
  const roles = (s.activeModels && typeof s.activeModels === "object" ? s.activeModels : {}) as Rec;
  s.activeModels = Object.fromEntries(MODEL_ROLES.map((r) => [r, text(roles[r])]));
  return { state: s as Partial<AiSettings>, secrets };
}

export function hintOf(secret: string): SecretHint {
  return { present: secret !== "", last4: Array.from(secret).slice(-4).join("") };
}

const PERSISTED: readonly (keyof AiSettings)[] = Object.keys(AI_DEFAULTS) as (keyof AiSettings)[];

export const useAiSettings = createPersistedStore<AiState>({
  name: AI_SETTINGS_KEY,
  version: AI_SETTINGS_VERSION,
  defaults: { ...AI_DEFAULTS, ...SESSION_DEFAULTS },
  migrate: (state, from) => {
    const m = migrateAiSettings(state, from);
    pendingSecrets = m.secrets;
    migrated = true;
    return m.state as Partial<AiState>;
  },
  partialize: (s) => Object.fromEntries(PERSISTED.map((k) => [k, s[k]])) as Partial<AiState>,
});
// A migrated record is written back at once, without its secrets.
if (migrated) useAiSettings.setState({});

export const aiSettings = () => useAiSettings.getState();

export function isProviderEnabled(id: string): boolean {
  return aiSettings().providerEnabled[id] !== false;
}
/** Hub and daemon URLs as used in requests: trimmed, without trailing slashes. */
export const trimUrl = (u: string) => u.trim().replace(/\/+$/, "");

function refusedNotice(account: string, r: CredentialOutcome): void {
  if (r.status !== "failed") return;
  const { reason, advice } = credentialFailureText(r.kind);
  console.warn(`[ai-settings] ${account} kept for this session only: ${r.kind}`);
  toast(`This key is kept for this session only: ${reason}. ${advice}`, 12000, { important: true });
}

async function storeSecret(account: string, secret: string): Promise<void> {
  const r = await putCredential(account, secret);
  if (r.status === "failed") refusedNotice(account, r);
}

function setHint(account: string, secret: string): void {
  const hints = { ...aiSettings().secretHints };
  if (secret) hints[account] = hintOf(secret);
  else delete hints[account];
  useAiSettings.setState({ secretHints: hints });
}

/** Sets a direct provider's key: memory now, the credential store behind it. */
export async function setApiKey(provider: DirectProvider, key: string): Promise<void> {
  const k = key.trim();
  useAiSettings.setState((s) => ({ apiKeys: { ...s.apiKeys, [provider]: k } }));
  setHint(SECRET_ACCOUNTS.apiKey(provider), k);
  await storeSecret(SECRET_ACCOUNTS.apiKey(provider), k);
}

/** Sets the hub's static key (and the bearer, in key mode). */
export async function setHubKey(key: string): Promise<void> {
  const k = key.trim();
  useAiSettings.setState((s) => ({ zanuApiKey: k, ...(s.zanuAuthMode === "key" ? { zanuToken: k } : {}) }));
  setHint(SECRET_ACCOUNTS.hubKey, k);
  await storeSecret(SECRET_ACCOUNTS.hubKey, k);
}

/**
 * At start-up: secrets of a migrated record go to the credential store, and
 * the stored ones are read into memory.
 */
export async function loadAiSecrets(): Promise<void> {
  const moving = pendingSecrets;
  pendingSecrets = [];
  const moved = new Map(moving);
  for (const [account, secret] of moving) await storeSecret(account, secret);
  const read = async (account: string): Promise<string> => {
    if (moved.has(account)) return moved.get(account)!;
    if (!aiSettings().secretHints[account]?.present) return "";
    const r = await getCredential(account);
    if (r.status === "ok") return r.value ?? "";
    console.warn(`[ai-settings] reading ${account} failed: ${r.kind}`);
    return "";
  };
  const apiKeys: Partial<Record<DirectProvider, string>> = {};
  for (const p of DIRECT_PROVIDERS) {
    const k = await read(SECRET_ACCOUNTS.apiKey(p));
    if (k) apiKeys[p] = k;
  }
  const hubKey = await read(SECRET_ACCOUNTS.hubKey);
  const voiceToken = await read(SECRET_ACCOUNTS.voice);
  useAiSettings.setState((s) => ({
    apiKeys: { ...apiKeys, ...s.apiKeys },
    zanuApiKey: s.zanuApiKey || hubKey,
    zanuToken: s.zanuToken || (s.zanuAuthMode === "key" ? hubKey : ""),
    voiceToken: s.voiceToken || voiceToken,
  }));
}

let runAbort: AbortController | null = null;

/** Consumes a stream of text pieces into the transient fields; a new run aborts the previous one. */
export async function runStream(
  make: (signal: AbortSignal) => AsyncIterable<string>,
  prompt: string,
  context = "",
): Promise<void> {
  runAbort?.abort();
  const ctl = new AbortController();
  runAbort = ctl;
  useAiSettings.setState({ status: "streaming", streamedText: "", errorMessage: "" });
  let textSoFar = "";
  try {
    for await (const piece of make(ctl.signal)) {
      if (ctl.signal.aborted) return;
      textSoFar += piece;
      useAiSettings.setState({ streamedText: textSoFar });
    }
    if (ctl.signal.aborted) return;
    const entry: HistoryEntry = { id: `h-${Date.now().toString(36)}`, prompt, context, response: textSoFar, timestamp: Date.now() };
    useAiSettings.setState((s) => ({ status: "complete", history: [...s.history, entry] }));
  } catch (e) {
    if (ctl.signal.aborted) return;
    useAiSettings.setState({ status: "error", errorMessage: errorText(e) || "AI request failed" });
  } finally {
    if (runAbort === ctl) runAbort = null;
  }
}

export function clearResponse(): void {
  runAbort?.abort();
  runAbort = null;
  useAiSettings.setState({ status: "idle", streamedText: "", errorMessage: "", isAgentRun: false });
}
