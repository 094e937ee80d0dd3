// The connected OAuth accounts: the record in page storage (never a token:
// only names, status, scopes and times), the tokens in memory, the refresh
// tokens mirrored into the desktop's credential store, the restore after
// start-up, and one shared refresh per account.

import { create } from "zustand";
import { credentialFailureText, credentialStoreName, deleteCredential, getCredential, putCredential, type CredentialFailureKind } from "../ai/credentials";
import { localGet, localRemove } from "../core/storage/local";
import { toast } from "../core/toast";
import { errorText } from "../core/shell";
import { createPersistedStore } from "../core/storage/persisted";
import { clientIdFor, googleClientSecret, isGoogleProvider, pastedClientSecret, providerDef, ZANU_ACCOUNT_ID, type OAuthProvider } from "./catalog";
import { refreshTokens, type OAuthTokens } from "./flow";
import { testSeams } from "../core/testSeams";

export const ACCOUNTS_KEY = "halm.oauth.accounts.v1";
export const ACCOUNTS_VERSION = 2;

export type AccountStatus = "connecting" | "connected" | "error" | "disconnected";

export interface OAuthAccount {
  id: string;
  providerId: string;
  displayName: string;
  identifier?: string;
  /** In memory the tokens are whole; the stored form keeps expiresAt and scopes only. */
  tokens: OAuthTokens;
  status: AccountStatus;
  errorMessage?: string;
  connectedAt: number;
  lastUsedAt?: number;
}

/** The stored form: no access token, id token, raw answer or refresh token. */
export function storedForm(a: OAuthAccount): Record<string, unknown> {
  return {
    id: a.id,
    providerId: a.providerId,
    displayName: a.displayName,
    ...(a.identifier ? { identifier: a.identifier } : {}),
    status: a.status,
    ...(a.errorMessage ? { errorMessage: a.errorMessage } : {}),
    scopes: a.tokens.scopes,
    expiresAt: a.tokens.expiresAt,
    connectedAt: a.connectedAt,
    ...(a.lastUsedAt ? { lastUsedAt: a.lastUsedAt } : {}),
  };
}

function fromStored(v: unknown): OAuthAccount | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  if (typeof r.id !== "string" || typeof r.providerId !== "string") return null;
  const t = (r.tokens && typeof r.tokens === "object" ? r.tokens : {}) as Record<string, unknown>;
  const scopes = typeof r.scopes === "string" ? r.scopes : typeof t.scopes === "string" ? t.scopes : "";
  const expiresAt = typeof r.expiresAt === "number" ? r.expiresAt : typeof t.expiresAt === "number" ? t.expiresAt : 0;
  const raw = (t.raw && typeof t.raw === "object" ? t.raw : {}) as Record<string, unknown>;
  const legacyRefresh = typeof t.refreshToken === "string" && t.refreshToken ? t.refreshToken : typeof raw.refresh_token === "string" && raw.refresh_token ? raw.refresh_token : "";
  const status = ["connecting", "connected", "error", "disconnected"].includes(r.status as string) ? (r.status as AccountStatus) : "connected";
  return {
    id: r.id,
    providerId: r.providerId,
    displayName: typeof r.displayName === "string" ? r.displayName : r.id,
    ...(typeof r.identifier === "string" && r.identifier ? { identifier: r.identifier } : {}),
    // An access token found in an older record is not used: the first use
    // refreshes. A refresh token found there is kept in memory so the restore
    // can move it into the credential store before the record is rewritten.
    tokens: { accessToken: "", expiresAt, scopes, raw: {}, ...(legacyRefresh ? { refreshToken: legacyRefresh } : {}) },
    status,
    ...(typeof r.errorMessage === "string" && r.errorMessage ? { errorMessage: r.errorMessage } : {}),
    connectedAt: typeof r.connectedAt === "number" ? r.connectedAt : Date.now(),
    ...(typeof r.lastUsedAt === "number" ? { lastUsedAt: r.lastUsedAt } : {}),
  };
}

export function readAccounts(state: unknown): { accounts: OAuthAccount[] } {
  const list = (state as { accounts?: unknown } | null)?.accounts;
  return { accounts: Array.isArray(list) ? list.map(fromStored).filter((a): a is OAuthAccount => a !== null) : [] };
}

export const useOAuthAccounts = createPersistedStore<{ accounts: OAuthAccount[] }>({
  name: ACCOUNTS_KEY,
  version: ACCOUNTS_VERSION,
  defaults: { accounts: [] },
  migrate: (state) => readAccounts(state),
  partialize: (s) => ({ accounts: s.accounts.map(storedForm) as unknown as OAuthAccount[] }),
});
// What was read comes in the stored shape; give every account its in-memory form.
useOAuthAccounts.setState(readAccounts(useOAuthAccounts.getState()));

export const listAccounts = () => useOAuthAccounts.getState().accounts;
export const byId = (id: string) => listAccounts().find((a) => a.id === id);
export const byProvider = (providerId: string) => listAccounts().filter((a) => a.providerId === providerId);

// ---- the credential mirror ----

export interface StoreFailure {
  kind: CredentialFailureKind;
  detail: string;
}

interface CredentialState {
  status: "unknown" | "ready" | "unavailable";
  lastFailure: StoreFailure | null;
  /** Accounts whose refresh token could not be stored. */
  sessionOnly: string[];
  noticeShown: boolean;
  /** Per account: the last failure (kind no_entry when the store had nothing). */
  failures: Record<string, StoreFailure>;
}

export const useCredentialState = create<CredentialState>()(() => ({
  status: "unknown",
  lastFailure: null,
  sessionOnly: [],
  noticeShown: false,
  failures: {},
}));

const retries = new Map<string, () => Promise<boolean>>();
/** The refresh token last stored (or read) per account. */
const storedToken = new Map<string, string>();

function sessionOnlyNotice(f: StoreFailure): void {
  const st = useCredentialState.getState();
  if (st.noticeShown) return;
  useCredentialState.setState({ noticeShown: true });
  const { reason, advice } = credentialFailureText(f.kind);
  toast(`Your sign-in is kept for this session only — ${reason}, so nothing was saved to disk. ${advice}`, 12000, {
    important: true,
    action: { label: "Retry", onClick: () => void retryCredentialStore() },
  });
}

function markSessionOnly(id: string, f: StoreFailure, retry: () => Promise<boolean>): void {
  retries.set(id, retry);
  useCredentialState.setState((s) => ({
    status: "unavailable",
    lastFailure: f,
    sessionOnly: s.sessionOnly.includes(id) ? s.sessionOnly : [...s.sessionOnly, id],
    failures: { ...s.failures, [id]: f },
  }));
  sessionOnlyNotice(f);
}

function leaveSessionOnly(id: string): void {
  retries.delete(id);
  useCredentialState.setState((s) => {
    const sessionOnly = s.sessionOnly.filter((x) => x !== id);
    const failures = { ...s.failures };
    delete failures[id];
    return { sessionOnly, failures, status: sessionOnly.length === 0 ? "ready" : "unavailable" };
  });
}

/** Stores an account's refresh token; answers true when the store now holds it. */
export async function storeRefreshToken(id: string, token: string | undefined): Promise<boolean> {
  if (!token) return false;
  const st = useCredentialState.getState();
  if (storedToken.get(id) === token && st.status === "ready" && !st.sessionOnly.includes(id)) return false;
  const r = await putCredential(id, token);
  if (r.status === "ok") {
    storedToken.set(id, token);
    leaveSessionOnly(id);
    return true;
  }
  markSessionOnly(id, { kind: r.kind, detail: r.detail }, () => storeRefreshToken(id, byId(id)?.tokens.refreshToken));
  return false;
}

/**
 * Another feature's secret (an MCP server's refresh token or bearer, say)
 * stored under `key`: a refusal puts the key on the same session-only list,
 * under the same notice, and its Retry stores whatever `current()` holds then.
 */
export async function storeSecretOrKeepForSession(key: string, current: () => string | undefined): Promise<boolean> {
  const secret = current();
  if (!secret) return false;
  const r = await putCredential(key, secret);
  if (r.status === "ok") {
    leaveSessionOnly(key);
    return true;
  }
  markSessionOnly(key, { kind: r.kind, detail: r.detail }, () => storeSecretOrKeepForSession(key, current));
  return false;
}

/**
 * Reads such a secret back. A failed read is handled like a refused write:
 * Retry reads again, or stores `current()` when this session holds one by then.
 * Answers the value, null when the store has none, undefined when it failed.
 */
export async function readSecretOrKeepForSession(key: string, current: () => string | undefined, onValue: (v: string) => void): Promise<string | null | undefined> {
  const r = await getCredential(key);
  if (r.status === "ok") {
    leaveSessionOnly(key);
    if (r.value) onValue(r.value);
    return r.value ?? null;
  }
  markSessionOnly(key, { kind: r.kind, detail: r.detail }, async () =>
    current() ? storeSecretOrKeepForSession(key, current) : !!(await readSecretOrKeepForSession(key, current, onValue)),
  );
  return undefined;
}

/** A removed secret leaves the session-only list (nothing is left to retry). */
export const forgetSessionOnly = (key: string) => leaveSessionOnly(key);

/** Whether the account's refresh token is kept for this session only (its notice is on screen or was). */
export const isSessionOnly = (id: string) => useCredentialState.getState().sessionOnly.includes(id);

/** Runs every remembered retry once; says so when everything is stored now. */
export async function retryCredentialStore(): Promise<void> {
  useCredentialState.setState({ noticeShown: false });
  let stored = 0;
  for (const [, retry] of [...retries]) if (await retry().catch(() => false)) stored++;
  const st = useCredentialState.getState();
  const noEntry = Object.values(st.failures).some((f) => f.kind === "no_entry");
  if (st.sessionOnly.length === 0 && stored > 0 && !noEntry) toast("Your sign-in is now stored in the system credential store.", 4000);
}

export function accountName(a: Pick<OAuthAccount, "id" | "identifier" | "providerId">): string {
  return a.identifier ? `${a.identifier} (${a.providerId})` : a.id;
}

export function settingsPlaceOf(a: Pick<OAuthAccount, "id" | "providerId">): string {
  return a.id === ZANU_ACCOUNT_ID || a.providerId.startsWith("zanu") ? "Settings → AI Models" : "Settings → Accounts";
}

/** Why an account has no refresh token to use, in the user's words. */
export function missingSignInText(id: string): string {
  const f = useCredentialState.getState().failures[id];
  const store = credentialStoreName();
  if (!f) return "No saved sign-in for this account — reconnect to sign in again.";
  if (f.kind === "no_entry") return `Your saved sign-in is no longer in ${store} — reconnect to sign in again.`;
  const { reason: r, advice } = credentialFailureText(f.kind);
  const reason = f.kind === "platform" ? `${store} refused the read` : f.kind === "verify" ? `${store} could not be read back` : r;
  return `Your saved sign-in could not be read — ${reason}. ${advice}`;
}

// ---- record operations ----

function put(next: OAuthAccount): void {
  useOAuthAccounts.setState((s) => {
    const i = s.accounts.findIndex((a) => a.id === next.id);
    const accounts = s.accounts.slice();
    if (i >= 0) accounts[i] = next;
    else accounts.push(next);
    return { accounts };
  });
}

export interface AccountInput {
  id: string;
  providerId: string;
  displayName: string;
  identifier?: string;
  tokens: OAuthTokens;
  status?: AccountStatus;
}

export async function upsertAccount(input: AccountInput): Promise<OAuthAccount> {
  const prev = byId(input.id);
  const account: OAuthAccount = {
    id: input.id,
    providerId: input.providerId,
    displayName: input.displayName,
    ...(input.identifier ? { identifier: input.identifier } : {}),
    tokens: input.tokens,
    status: input.status ?? "connected",
    connectedAt: prev?.connectedAt ?? Date.now(),
    ...(prev?.lastUsedAt ? { lastUsedAt: prev.lastUsedAt } : {}),
  };
  put(account);
  await storeRefreshToken(account.id, account.tokens.refreshToken);
  return account;
}

export function setStatus(id: string, status: AccountStatus, errorMessage?: string): void {
  const a = byId(id);
  if (!a) return;
  const next: OAuthAccount = { ...a, status };
  if (errorMessage) next.errorMessage = errorMessage;
  else delete next.errorMessage;
  put(next);
}

export async function updateTokens(id: string, tokens: OAuthTokens): Promise<void> {
  const a = byId(id);
  if (!a) return;
  const next: OAuthAccount = { ...a, tokens, status: "connected" };
  delete next.errorMessage;
  put(next);
  await storeRefreshToken(id, tokens.refreshToken);
}

export function markUsed(id: string): void {
  const a = byId(id);
  if (a) put({ ...a, lastUsedAt: Date.now() });
}

/** Disconnects: the account leaves the record and its saved sign-in the credential store. */
export async function removeAccount(id: string): Promise<void> {
  const a = byId(id);
  const wasSessionOnly = useCredentialState.getState().sessionOnly.includes(id);
  useOAuthAccounts.setState((s) => ({ accounts: s.accounts.filter((x) => x.id !== id) }));
  leaveSessionOnly(id);
  storedToken.delete(id);
  refreshing.delete(id);
  const r = await deleteCredential(id);
  if (r.status === "failed" && !wasSessionOnly && r.kind !== "no_runtime") {
    const name = a ? accountName(a) : id;
    toast(
      `Disconnected, but the saved sign-in for ${name} could not be removed from the system credential store (${r.detail}). Remove the "app.halm.editor" entry for it by hand.`,
      8000,
      { important: true },
    );
  }
}

// ---- restore ----

let restoredResolve: () => void = () => {};
let restored = new Promise<void>((r) => (restoredResolve = r));
let restoreStarted = false;
export const whenRestored = () => restored;

const TOKEN_MARKERS = ['"refreshToken"', '"refresh_token"', '"accessToken"', '"access_token"', '"id_token"', '"idToken"', '"raw"'];
const holdsToken = (text: string | null) => !!text && TOKEN_MARKERS.some((m) => text.includes(m));

const shownMissing = new Set<string>();

/** Once, after the record was read: rewrite a record holding tokens, then bring each refresh token back. */
export async function restoreAccounts(): Promise<void> {
  if (restoreStarted) return restored;
  restoreStarted = true;
  try {
    if (holdsToken(localGet(ACCOUNTS_KEY))) {
      useOAuthAccounts.setState({ accounts: listAccounts().slice() });
      if (holdsToken(localGet(ACCOUNTS_KEY))) {
        localRemove(ACCOUNTS_KEY);
        toast(
          "Halm could not remove a saved sign-in credential from its local storage. Disconnect and reconnect your accounts in Settings → Accounts.",
          12000,
          { important: true },
        );
      }
    }
    for (const a of listAccounts()) {
      if (a.tokens.refreshToken) {
        await storeRefreshToken(a.id, a.tokens.refreshToken);
        continue;
      }
      const r = await getCredential(a.id);
      const now = byId(a.id);
      if (!now) continue;
      if (r.status === "ok" && r.value) {
        storedToken.set(a.id, r.value);
        put({ ...now, tokens: { ...now.tokens, refreshToken: r.value }, ...(now.status === "error" ? { status: "connected" as const } : {}) });
        useCredentialState.setState((s) => (s.sessionOnly.length === 0 ? { status: "ready" } : {}));
      } else if (r.status === "ok") {
        useCredentialState.setState((s) => ({ failures: { ...s.failures, [a.id]: { kind: "no_entry", detail: "" } } }));
        if (now.status !== "disconnected" && !shownMissing.has(a.id)) {
          shownMissing.add(a.id);
          toast(
            `Your saved sign-in for ${accountName(now)} is not in ${credentialStoreName()}, so you will be asked to sign in again when the current session expires. Reconnect in ${settingsPlaceOf(now)} to fix it now.`,
            12000,
            { important: true },
          );
        }
      } else {
        const f = { kind: r.kind, detail: r.detail };
        if (now.status === "disconnected") useCredentialState.setState((s) => ({ failures: { ...s.failures, [a.id]: f } }));
        else markSessionOnly(a.id, f, () => retryRead(a.id));
      }
    }
  } catch (e) {
    console.warn("[oauth] restore failed:", errorText(e));
  } finally {
    restoredResolve();
  }
}

/** A retry of a failed read: the store answering now brings the refresh token back. */
async function retryRead(id: string): Promise<boolean> {
  const r = await getCredential(id);
  const a = byId(id);
  if (!a) return false;
  if (r.status === "ok" && r.value) {
    storedToken.set(id, r.value);
    put({ ...a, tokens: { ...a.tokens, refreshToken: r.value } });
    leaveSessionOnly(id);
    return true;
  }
  if (r.status === "ok") {
    leaveSessionOnly(id);
    useCredentialState.setState((s) => ({ failures: { ...s.failures, [id]: { kind: "no_entry", detail: "" } } }));
    // The store answered: a token still in memory is worth storing now.
    return a.tokens.refreshToken ? storeRefreshToken(id, a.tokens.refreshToken) : false;
  }
  markSessionOnly(id, { kind: r.kind, detail: r.detail }, () => retryRead(id));
  return false;
}

// ---- access tokens ----

const refreshing = new Map<string, Promise<string>>();

export async function providerWithClient(providerId: string, clientId?: string): Promise<OAuthProvider | null> {
  const def = providerDef(providerId);
  if (!def) return null;
  const clientSecret = isGoogleProvider(providerId) ? await googleClientSecret() : await pastedClientSecret(providerId);
  return { ...def, clientId: clientId || clientIdFor(providerId), ...(clientSecret ? { clientSecret } : {}) };
}

/** A valid access token for the account, refreshing when it expires within a minute. */
export async function getAccessToken(id: string, clientId?: string): Promise<string> {
  const a = byId(id);
  if (!a) throw new Error(`OAuth account not found: ${id}`);
  if (a.tokens.accessToken && a.tokens.expiresAt - Date.now() > 60_000) {
    const next: OAuthAccount = { ...a, lastUsedAt: Date.now() };
    if (a.status === "connecting" || a.status === "error") {
      next.status = "connected";
      delete next.errorMessage;
    }
    put(next);
    return a.tokens.accessToken;
  }
  const running = refreshing.get(id);
  if (running) return running;
  const run = (async () => {
    await whenRestored();
    const now = byId(id);
    if (!now) throw new Error(`OAuth account not found: ${id}`);
    if (!now.tokens.refreshToken) {
      const text = missingSignInText(id);
      setStatus(id, "error", text);
      throw new Error(`Cannot refresh ${id}: no refresh token — ${text}`);
    }
    const p = await providerWithClient(now.providerId, clientId);
    if (!p) throw new Error(`Unknown OAuth provider: ${now.providerId}`);
    try {
      const tokens = await refreshTokens(p, now.tokens.refreshToken);
      await updateTokens(id, tokens);
      markUsed(id);
      return tokens.accessToken;
    } catch (e) {
      setStatus(id, "error", errorText(e));
      throw e;
    }
  })();
  refreshing.set(id, run);
  try {
    return await run;
  } finally {
    if (refreshing.get(id) === run) refreshing.delete(id);
  }
}

// ---- the accounts-changed signal ----

type Listener = (accounts: OAuthAccount[]) => void;
const listeners = new Set<Listener>();
let lastIds = "";
useOAuthAccounts.subscribe((s) => {
  const ids = s.accounts.map((a) => a.id).join("\n");
  if (ids === lastIds) return;
  lastIds = ids;
  for (const l of listeners) {
    try {
      l(s.accounts);
    } catch (e) {
      console.warn("[oauth] accounts listener failed:", errorText(e));
    }
  }
});
lastIds = listAccounts().map((a) => a.id).join("\n");

/** Called whenever an account joins or leaves; answers the unsubscribe. */
export function onAccountsChanged(l: Listener): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

function _resetAccountsForTests(): void {
  useOAuthAccounts.setState({ accounts: [] });
  useCredentialState.setState({ status: "unknown", lastFailure: null, sessionOnly: [], noticeShown: false, failures: {} });
  retries.clear();
  storedToken.clear();
  refreshing.clear();
  shownMissing.clear();
  restoreStarted = false;
  restored = new Promise<void>((r) => (restoredResolve = r));
}

// What tests may reset or replace here; they take it from ./accounts.test-support.
declare global {
  interface HalmTestSeams {
    "connections/accounts": { _resetAccountsForTests: typeof _resetAccountsForTests };
  }
}
testSeams("connections/accounts", { _resetAccountsForTests });
