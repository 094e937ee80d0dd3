// Signing in to MCP servers (and apps) that need OAuth: the persisted record
// "halm-mcp-oauth" (status, last error, the registered client, times and
// counts — never a token), the tokens and PKCE state in memory, the refresh
// token in the credential store under "mcp:<id>", and the provider object the
// MCP client library drives through discovery, registration and PKCE.

import type { OAuthClientProvider } from "@modelcontextprotocol/sdk/client/auth.js";
import type { OAuthClientInformationMixed, OAuthClientMetadata, OAuthTokens } from "@modelcontextprotocol/sdk/shared/auth.js";
import { deleteCredential } from "../ai/credentials";
import { BUILD_HOME_URL } from "../core/build";
import { errorText } from "../core/shell";
import { createPersistedStore } from "../core/storage/persisted";
import { localGet, localRemove } from "../core/storage/local";
import { KEYS } from "../core/storage/registry";
import { toast } from "../core/toast";
import { forgetSessionOnly, makeState, openExternal, readSecretOrKeepForSession, sameState, storeSecretOrKeepForSession } from "../connections";
import { testSeams } from "../core/testSeams";

export type OAuthStatus = "idle" | "authorizing" | "authorized" | "error";

export interface McpOAuthEntry {
  status: OAuthStatus;
  lastError?: string;
  clientInfo?: OAuthClientInformationMixed;
  authorizedAt?: number;
  lastToolCount?: number;
}

/** The product's home page, sent as client_uri when a client registers (a build setting; none by default). */
export const CLIENT_URI = BUILD_HOME_URL;
export const CLIENT_SCOPE = "openid profile email offline_access";

export const credentialKeyOf = (id: string) => `mcp:${id}`;

/** A registered client as page storage may hold it: a client secret a server issued anyway is not written. */
function withoutSecret(info: OAuthClientInformationMixed): OAuthClientInformationMixed {
  const { client_secret: _secret, ...rest } = info as OAuthClientInformationMixed & { client_secret?: string };
  void _secret;
  return rest as OAuthClientInformationMixed;
}

function readEntries(state: unknown): Record<string, McpOAuthEntry> {
  const map = (state as { byServerId?: unknown } | null)?.byServerId;
  const out: Record<string, McpOAuthEntry> = {};
  if (!map || typeof map !== "object") return out;
  for (const [id, raw] of Object.entries(map as Record<string, unknown>)) {
    if (!raw || typeof raw !== "object") continue;
    const e = raw as Record<string, unknown>;
    const status = ["idle", "authorizing", "authorized", "error"].includes(String(e.status)) ? (e.status as OAuthStatus) : "idle";
    out[id] = {
      // A sign-in cut off by a restart is not going on any more.
      status: status === "authorizing" ? "idle" : status,
      ...(typeof e.lastError === "string" ? { lastError: e.lastError } : {}),
      ...(e.clientInfo && typeof e.clientInfo === "object" ? { clientInfo: withoutSecret(e.clientInfo as OAuthClientInformationMixed) } : {}),
      ...(typeof e.authorizedAt === "number" ? { authorizedAt: e.authorizedAt } : {}),
      ...(typeof e.lastToolCount === "number" ? { lastToolCount: e.lastToolCount } : {}),
    };
  }
  return out;
}

/** Only the fields that hold no secret are written. */
function storedEntries(map: Record<string, McpOAuthEntry>): Record<string, McpOAuthEntry> {
  return readEntries({ byServerId: map });
}

export const useMcpOAuth = createPersistedStore<{ byServerId: Record<string, McpOAuthEntry> }>({
  name: KEYS.mcpOAuth,
  version: 2,
  defaults: { byServerId: {} },
  migrate: (state) => ({ byServerId: readEntries(state) }),
  partialize: (s) => ({ byServerId: storedEntries(s.byServerId) }),
});

// Memory only: tokens (the access token and the refresh token), the PKCE
// verifier and the pending state of a sign-in going on.
const tokens = new Map<string, OAuthTokens>();
const verifiers = new Map<string, string>();
const pending = new Map<string, string>();

export const oauthEntry = (id: string): McpOAuthEntry => useMcpOAuth.getState().byServerId[id] ?? { status: "idle" };

export function patchEntry(id: string, patch: Partial<McpOAuthEntry>, drop: Array<keyof McpOAuthEntry> = []): void {
  useMcpOAuth.setState((s) => {
    const next: McpOAuthEntry = { ...oauthEntry(id), ...patch };
    for (const k of drop) delete next[k];
    return { byServerId: { ...s.byServerId, [id]: next } };
  });
}

export const hasTokens = (id: string) => !!tokens.get(id);
export const pendingStateOf = (id: string) => pending.get(id);
export const clearPendingState = (id: string) => void pending.delete(id);

/** Forgets a server's sign-in: the entry, the tokens and the stored credential. */
export async function forgetOAuth(id: string): Promise<void> {
  tokens.delete(id);
  verifiers.delete(id);
  pending.delete(id);
  useMcpOAuth.setState((s) => {
    const next = { ...s.byServerId };
    delete next[id];
    return { byServerId: next };
  });
  forgetSessionOnly(credentialKeyOf(id));
  await deleteCredential(credentialKeyOf(id)).catch(() => undefined);
}

/** A refused write keeps the sign-in for this session, under the accounts' notice with its Retry. */
const storeRefresh = (id: string) => storeSecretOrKeepForSession(credentialKeyOf(id), () => tokens.get(id)?.refresh_token);

/** The callback the loopback listener answers: 127.0.0.1 or ::1, "/callback" with or without a trailing "/". */
export function isLoopbackCallback(uri: string, port: number): boolean {
  return [`http://127.0.0.1:${port}/callback`, `http://127.0.0.1:${port}/callback/`, `http://[::1]:${port}/callback`, `http://[::1]:${port}/callback/`].includes(uri);
}

export const redirectRefusal = (uri: string, port: number) =>
  `Refusing to start OAuth: redirect_uri "${uri}" is not a loopback callback (expected http://127.0.0.1:${port}/callback). Aborting to avoid leaking the authorization code off-device.`;
export const STATE_MISSING =
  'Refusing to start OAuth: authorize URL is missing the CSRF "state" parameter — cannot protect against an injected authorization code.';
export const expiredText = (id: string) => `Tokens expired for "${id}"; click Authorize to re-auth.`;

export interface ProviderOptions {
  /** The loopback port of a sign-in going on; absent: a redirect is refused (the tokens have expired). */
  port?: number;
  /** The text of the refusal when a redirect is needed without a sign-in. */
  refusal?: string;
}

export class McpOAuthProvider implements OAuthClientProvider {
  constructor(
    readonly id: string,
    private readonly o: ProviderOptions = {},
  ) {}

  get redirectUrl(): string {
    return `http://127.0.0.1:${this.o.port ?? 0}/callback`;
  }

  get clientMetadata(): OAuthClientMetadata {
    return {
      client_name: "Halm",
      ...(CLIENT_URI ? { client_uri: CLIENT_URI } : {}),
      redirect_uris: [this.redirectUrl],
      grant_types: ["authorization_code", "refresh_token"],
      response_types: ["code"],
      token_endpoint_auth_method: "none",
      scope: CLIENT_SCOPE,
    };
  }

  state(): string {
    const s = makeState();
    pending.set(this.id, s);
    return s;
  }

  clientInformation(): OAuthClientInformationMixed | undefined {
    return oauthEntry(this.id).clientInfo;
  }

  saveClientInformation(info: OAuthClientInformationMixed): void {
    patchEntry(this.id, { clientInfo: info });
  }

  tokens(): OAuthTokens | undefined {
    return tokens.get(this.id);
  }

  async saveTokens(t: OAuthTokens): Promise<void> {
    const refresh = t.refresh_token ?? tokens.get(this.id)?.refresh_token;
    tokens.set(this.id, { ...t, ...(refresh ? { refresh_token: refresh } : {}) });
    patchEntry(this.id, { status: "authorized", authorizedAt: Date.now() }, ["lastError"]);
    if (t.refresh_token) await storeRefresh(this.id);
  }

  async redirectToAuthorization(url: URL): Promise<void> {
    if (this.o.port === undefined) throw new Error(this.o.refusal ?? expiredText(this.id));
    if (!isLoopbackCallback(this.redirectUrl, this.o.port)) throw new Error(redirectRefusal(this.redirectUrl, this.o.port));
    const redirect = url.searchParams.get("redirect_uri");
    if (redirect !== null && !isLoopbackCallback(redirect, this.o.port)) throw new Error(redirectRefusal(redirect, this.o.port));
    const state = url.searchParams.get("state");
    if (!state) throw new Error(STATE_MISSING);
    await openExternal(url.toString());
  }

  saveCodeVerifier(v: string): void {
    verifiers.set(this.id, v);
  }

  codeVerifier(): string {
    const v = verifiers.get(this.id);
    if (!v) throw new Error(`No PKCE code verifier saved for MCP server "${this.id}"`);
    return v;
  }

  async invalidateCredentials(scope: "all" | "client" | "tokens" | "verifier" | "discovery"): Promise<void> {
    if (scope === "all") {
      await forgetOAuth(this.id);
    } else if (scope === "tokens") {
      tokens.delete(this.id);
      patchEntry(this.id, {}, ["authorizedAt"]);
      forgetSessionOnly(credentialKeyOf(this.id));
      await deleteCredential(credentialKeyOf(this.id)).catch(() => undefined);
    } else if (scope === "client") {
      patchEntry(this.id, {}, ["clientInfo"]);
    } else if (scope === "verifier") {
      verifiers.delete(this.id);
    }
  }
}

/** The returned state against the one kept: equal lengths, compared without an early exit. */
export const stateMatches = (got: string | undefined, want: string) => sameState(got ?? "", want);

// ---- restore after start-up ----

/** "refresh_token" as a quoted key: what a record must never hold. */
const REFRESH_MARKER = /"refresh_token"\s*:/;

/** Once at start-up: a record holding a refresh token is rewritten (else removed), then each signed-in server's refresh token is read back. */
export async function restoreMcpOAuth(): Promise<void> {
  try {
    if (REFRESH_MARKER.test(localGet(KEYS.mcpOAuth) ?? "")) {
      useMcpOAuth.setState({ byServerId: storedEntries(useMcpOAuth.getState().byServerId) });
      if (REFRESH_MARKER.test(localGet(KEYS.mcpOAuth) ?? "")) {
        localRemove(KEYS.mcpOAuth);
        toast(
          "Halm could not remove a saved MCP sign-in credential from its local storage. Sign out of and re-authorize your MCP servers in Settings → MCP Servers.",
          12000,
          { important: true },
        );
      }
    }
    for (const [id, e] of Object.entries(useMcpOAuth.getState().byServerId)) {
      if (tokens.get(id)?.refresh_token) {
        await storeRefresh(id);
        continue;
      }
      if (e.status !== "authorized") continue;
      // No access token: the first connect refreshes before any call.
      await readSecretOrKeepForSession(credentialKeyOf(id), () => tokens.get(id)?.refresh_token, (v) =>
        tokens.set(id, { access_token: "", token_type: "Bearer", ...tokens.get(id), refresh_token: v }),
      );
    }
  } catch (e) {
    console.warn("[mcp-oauth] restore failed:", errorText(e));
  }
}

/** A refresh token is known but no access token: the sign-in must be refreshed before the first call. */
export const needsRefresh = (id: string) => {
  const t = tokens.get(id);
  return !!t && !t.access_token && !!t.refresh_token;
};

function _resetMcpOAuthForTests(): void {
  tokens.clear();
  verifiers.clear();
  pending.clear();
  useMcpOAuth.setState({ byServerId: {} });
}

// What tests may reset or replace here; they take it from ./oauth.test-support.
declare global {
  interface HalmTestSeams {
    "mcp/oauth": { _resetMcpOAuthForTests: typeof _resetMcpOAuthForTests };
  }
}
testSeams("mcp/oauth", { _resetMcpOAuthForTests });
