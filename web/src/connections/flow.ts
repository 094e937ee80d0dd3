// The authorization-code flow with PKCE through the system browser and the
// core's one-shot loopback listener, and the token exchange and refresh.

import { oauthAwaitCode, oauthBindListener, oauthCancel } from "../commands/accounts";
import { isShell } from "../core/shell";
import type { EgressKind } from "../net/posture";
import type { OAuthProvider } from "./catalog";
import { fetchFor } from "./http";
import { openExternal } from "./opener";

export interface OAuthTokens {
  accessToken: string;
  /** Memory (and the credential store) only. */
  refreshToken?: string;
  expiresAt: number;
  scopes: string;
  raw: Record<string, unknown>;
}

function base64Url(bytes: Uint8Array): string {
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function randomUrlSafe(n: number): string {
  const bytes = new Uint8Array(n);
  crypto.getRandomValues(bytes);
  return base64Url(bytes);
}

/** 48 random bytes: a 64-character verifier. */
export const makeVerifier = () => randomUrlSafe(48);
export const makeState = () => randomUrlSafe(16);

export async function challengeOf(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
  return base64Url(new Uint8Array(digest));
}

/** Equal texts, compared without an early exit once the lengths match. */
export function sameState(a: string, b: string): boolean {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
  return diff === 0;
}

export const redirectUri = (port: number) => `http://127.0.0.1:${port}/callback`;

export function authorizationUrl(p: OAuthProvider, port: number, state: string, challenge: string): string {
  const q = new URLSearchParams({
    client_id: p.clientId,
    response_type: "code",
    redirect_uri: redirectUri(port),
    scope: p.scopes.join(" "),
    state,
    code_challenge: challenge,
    code_challenge_method: "S256",
    ...(p.extraAuthParams ?? {}),
  });
  return `${p.authUrl}?${q.toString()}`;
}

/** The egress kind of a provider's token traffic. */
export const egressOf = (providerId: string): EgressKind => (providerId === "zanu-cognito" ? "hub" : "service");

function detailOf(body: unknown): string {
  const b = body && typeof body === "object" ? (body as Record<string, unknown>) : {};
  const err = typeof b.error === "string" ? b.error : "";
  const desc = typeof b.error_description === "string" ? b.error_description : "";
  if (err && desc) return ` — ${err}: ${desc}`;
  if (err || desc) return ` — ${err || desc}`;
  return "";
}

async function postForm(p: OAuthProvider, form: Record<string, string>): Promise<{ status: number; ok: boolean; body: unknown }> {
  const res = await fetchFor(egressOf(p.id))(p.tokenUrl, {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded", Accept: "application/json" },
    body: new URLSearchParams(form).toString(),
  });
  const text = await res.text();
  let body: unknown = null;
  try {
    body = JSON.parse(text);
  } catch {
    body = null;
  }
  return { status: res.status, ok: res.ok, body };
}

function tokensOf(body: Record<string, unknown>, requested: string[], previousRefresh?: string): OAuthTokens {
  const expiresIn = typeof body.expires_in === "number" && Number.isFinite(body.expires_in) ? body.expires_in : Number(body.expires_in) || 3600;
  const refresh = typeof body.refresh_token === "string" && body.refresh_token ? body.refresh_token : previousRefresh;
  return {
    accessToken: String(body.access_token),
    ...(refresh ? { refreshToken: refresh } : {}),
    expiresAt: Date.now() + expiresIn * 1000,
    scopes: typeof body.scope === "string" && body.scope ? body.scope : requested.join(" "),
    raw: body,
  };
}

export async function exchangeCode(p: OAuthProvider, code: string, port: number, verifier: string): Promise<OAuthTokens> {
  const r = await postForm(p, {
    grant_type: "authorization_code",
    code,
    redirect_uri: redirectUri(port),
    client_id: p.clientId,
    code_verifier: verifier,
    ...(p.clientSecret ? { client_secret: p.clientSecret } : {}),
  });
  if (!r.ok) throw new Error(`${p.id}: token exchange failed (${r.status})${detailOf(r.body)}`);
  const body = (r.body && typeof r.body === "object" ? r.body : {}) as Record<string, unknown>;
  if (typeof body.access_token !== "string" || !body.access_token) throw new Error(`${p.id}: token response missing access_token`);
  return tokensOf(body, p.scopes);
}

export async function refreshTokens(p: OAuthProvider, refreshToken: string): Promise<OAuthTokens> {
  const r = await postForm(p, {
    grant_type: "refresh_token",
    refresh_token: refreshToken,
    client_id: p.clientId,
    ...(p.clientSecret ? { client_secret: p.clientSecret } : {}),
  });
  if (!r.ok) throw new Error(`${p.id}: refresh failed (${r.status})${detailOf(r.body)}`);
  const body = (r.body && typeof r.body === "object" ? r.body : {}) as Record<string, unknown>;
  if (typeof body.access_token !== "string" || !body.access_token) throw new Error(`${p.id}: refresh response missing access_token`);
  return tokensOf(body, p.scopes, refreshToken);
}

export const needsDesktopText = (id: string) => `${id}: signing in needs the Halm desktop app — nothing was opened.`;

/** Runs the whole flow; the listener is released however it ends before the callback. */
export async function runOAuthFlow(p: OAuthProvider, timeoutSecs = 300): Promise<OAuthTokens> {
  // No development relay: without the shell there is no loopback listener,
  // and a popup posting codes to a page route would be a relay by another name.
  if (!isShell()) throw new Error(needsDesktopText(p.id));
  const verifier = makeVerifier();
  const challenge = await challengeOf(verifier);
  const state = makeState();
  const port = await oauthBindListener(p.loopbackPort ?? null);
  let answered = false;
  let result;
  try {
    await openExternal(authorizationUrl(p, port, state, challenge));
    result = await oauthAwaitCode(port, timeoutSecs, state);
    answered = true;
  } finally {
    if (!answered) await oauthCancel(port).catch(() => undefined);
  }
  if (result.error || !result.code) {
    throw new Error(`${p.id}: OAuth callback failed — ${result.error_description || result.error || "no code returned"}`);
  }
  if (!sameState(result.state ?? "", state)) throw new Error(`${p.id}: OAuth state mismatch — possible CSRF; aborted.`);
  return exchangeCode(p, result.code, port, verifier);
}

/** The claims of a JWT's payload, or an empty object. Used for display and expiry only. */
export function jwtClaims(token: string): Record<string, unknown> {
  const part = token.split(".")[1];
  if (!part) return {};
  try {
    const b64 = part.replace(/-/g, "+").replace(/_/g, "/");
    const bin = atob(b64 + "=".repeat((4 - (b64.length % 4)) % 4));
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    const v = JSON.parse(new TextDecoder().decode(bytes));
    return v && typeof v === "object" ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}
