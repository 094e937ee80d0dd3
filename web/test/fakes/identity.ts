// Identity services: the hub's sign-in (an OpenID Connect provider that
// requires PKCE, signs id tokens holding the e-mail and expiry, issues
// refresh tokens and approves its own interaction) and, beside it, a plain
// OAuth 2.0 authorization server shaped like Google's, Graph's and GitHub's,
// with their user-info resources. Token answers can be scripted through the
// fake's scripts (error bodies, no access_token, a refresh without a new
// refresh_token); `grantScopes` narrows what the plain server grants.

import { createHash, randomBytes } from "node:crypto";
import type { IncomingMessage, ServerResponse } from "node:http";
import Provider, { type OidcClient, type OidcInteraction } from "oidc-provider";
import type { Route } from "./server";

export interface IdentityOptions {
  /** The client id both servers know (default "halm-test-client"). */
  clientId?: string;
  /** The signed-in user's e-mail (default "tester@example.test"). */
  email?: string;
  /** The GitHub-shaped login (default "octo-tester"). */
  login?: string;
  /** Seconds an id or access token lives (default 3600). */
  tokenTtl?: number;
  /** Scopes the plain server grants, whatever is asked (default: what is asked). */
  grantScopes?: string[];
}

export interface IdentityState {
  provider: Provider | null;
  grantScopes: string[] | null;
  codes: Map<string, { challenge: string; redirect: string; scope: string }>;
  refreshes: Map<string, string>;
  /** Grants issued: [kind, scope] in order, for tests to read in the log's place. */
  issued: Array<{ grant: string; scope: string }>;
  /** Access tokens the plain server issued (resource fakes beside it accept only these). */
  accessTokens: Set<string>;
}

export function newIdentityState(o: IdentityOptions): IdentityState {
  return { provider: null, grantScopes: o.grantScopes ?? null, codes: new Map(), refreshes: new Map(), issued: [], accessTokens: new Set() };
}

const HUB_SCOPES = ["openid", "email", "profile", "offline_access"];

/** The OpenID provider at `issuer`, with the page as a public native client. */
export function makeHubProvider(issuer: string, o: IdentityOptions): Provider {
  const clientId = o.clientId ?? "halm-test-client";
  const email = o.email ?? "tester@example.test";
  const ttl = o.tokenTtl ?? 3600;
  const provider = new Provider(issuer, {
    clients: [
      {
        client_id: clientId,
        application_type: "native",
        token_endpoint_auth_method: "none",
        redirect_uris: ["http://127.0.0.1:8765/callback"],
        grant_types: ["authorization_code", "refresh_token"],
        response_types: ["code"],
      },
    ],
    scopes: HUB_SCOPES,
    claims: { openid: ["sub"], email: ["email", "email_verified"], profile: ["name"] },
    conformIdTokenClaims: false,
    findAccount: async (_ctx: unknown, sub: string) => ({ accountId: sub, claims: async () => ({ sub, email, email_verified: true, name: "Test User" }) }),
    issueRefreshToken: async (_ctx: unknown, client: OidcClient) => client.grantTypeAllowed("refresh_token"),
    features: { introspection: { enabled: true }, devInteractions: { enabled: false } },
    interactions: { url: (_ctx: unknown, interaction: OidcInteraction) => `/interaction/${interaction.uid}` },
    ttl: { AccessToken: ttl, IdToken: ttl, RefreshToken: 14 * 86400, Interaction: 600, Session: 3600, Grant: 14 * 86400 },
    cookies: { keys: ["identity-fake-cookie-key"] },
    pkce: { required: () => true },
    // The page sends Google's identity_provider hint; it means nothing here.
    extraParams: ["identity_provider"],
  });
  provider.proxy = false;
  return provider;
}

/** The interaction approves itself: the one user logs in and consents to what was asked. */
export async function finishInteraction(provider: Provider, req: IncomingMessage, res: ServerResponse): Promise<void> {
  const details = await provider.interactionDetails(req, res);
  const accountId = "tester";
  const grant = new provider.Grant({ accountId, clientId: String(details.params.client_id) });
  grant.addOIDCScope(String(details.params.scope ?? "openid"));
  const grantId = await grant.save();
  await provider.interactionFinished(req, res, { login: { accountId }, consent: { grantId } }, { mergeWithLastSubmission: false });
}

const b64url = (b: Buffer) => b.toString("base64url");

function form(body: string): Record<string, string> {
  return Object.fromEntries(new URLSearchParams(body));
}

/** The plain authorization server and the user-info resources, under /oauth2, /google, /graph and /github. */
export function identityRoutes(o: IdentityOptions, state: IdentityState): Route[] {
  const clientId = o.clientId ?? "halm-test-client";
  const email = o.email ?? "tester@example.test";
  const ttl = o.tokenTtl ?? 3600;
  const bearer = (h: Record<string, string>) => /^Bearer .+/.test(h.authorization ?? "");
  const unauthorized = { status: 401, body: { error: "invalid_token" } };
  const issue = (grant: string, scope: string, withRefresh: boolean) => {
    const access = `plain-at-${b64url(randomBytes(12))}`;
    const out: Record<string, unknown> = { access_token: access, token_type: "Bearer", expires_in: ttl, scope };
    if (withRefresh) {
      const refresh = `plain-rt-${b64url(randomBytes(12))}`;
      state.refreshes.set(refresh, scope);
      out.refresh_token = refresh;
    }
    state.issued.push({ grant, scope });
    state.accessTokens.add(access);
    return out;
  };
  return [
    {
      method: "GET",
      path: "/oauth2/authorize",
      handle: ({ req }) => {
        const q = new URLSearchParams(req.query);
        const redirect = q.get("redirect_uri") ?? "";
        if (q.get("client_id") !== clientId) return { status: 400, body: "unknown client" };
        if (!/^http:\/\/127\.0\.0\.1:\d+\/callback$/.test(redirect)) return { status: 400, body: "redirect_uri must be the loopback callback" };
        if (q.get("code_challenge_method") !== "S256" || !q.get("code_challenge")) return { status: 400, body: "PKCE (S256) is required" };
        const asked = (q.get("scope") ?? "").split(" ").filter(Boolean);
        const scope = (state.grantScopes ? asked.filter((s) => state.grantScopes!.includes(s)) : asked).join(" ");
        const code = `code-${b64url(randomBytes(12))}`;
        state.codes.set(code, { challenge: q.get("code_challenge")!, redirect, scope });
        const to = new URL(redirect);
        to.searchParams.set("code", code);
        to.searchParams.set("state", q.get("state") ?? "");
        return { status: 302, headers: { location: to.toString() }, body: "" };
      },
    },
    {
      method: "POST",
      path: "/oauth2/token",
      handle: ({ req }) => {
        const f = form(req.body);
        if (f.client_id !== clientId) return { status: 401, body: { error: "invalid_client" } };
        if (f.grant_type === "authorization_code") {
          const c = state.codes.get(f.code ?? "");
          state.codes.delete(f.code ?? "");
          if (!c || c.redirect !== f.redirect_uri) return { status: 400, body: { error: "invalid_grant", error_description: "unknown or used code" } };
          if (b64url(createHash("sha256").update(f.code_verifier ?? "").digest()) !== c.challenge)
            return { status: 400, body: { error: "invalid_grant", error_description: "PKCE verification failed" } };
          return { body: issue("authorization_code", c.scope, true) };
        }
        if (f.grant_type === "refresh_token") {
          const scope = state.refreshes.get(f.refresh_token ?? "");
          if (scope === undefined) return { status: 400, body: { error: "invalid_grant", error_description: "unknown refresh token" } };
          return { body: issue("refresh_token", scope, false) };
        }
        return { status: 400, body: { error: "unsupported_grant_type" } };
      },
    },
    { method: "GET", path: "/google/userinfo", handle: ({ req }) => (bearer(req.headers) ? { body: { sub: "1", email, email_verified: true } } : unauthorized) },
    { method: "GET", path: "/graph/me", handle: ({ req }) => (bearer(req.headers) ? { body: { mail: null, userPrincipalName: email } } : unauthorized) },
    { method: "GET", path: "/github/user", handle: ({ req }) => (bearer(req.headers) ? { body: { login: o.login ?? "octo-tester", email: null } } : unauthorized) },
  ];
}

/** Everything the OpenID provider serves (its own routes and the self-approving interaction). */
export function hubFallback(state: IdentityState) {
  return (req: IncomingMessage, res: ServerResponse) => {
    const p = state.provider;
    if (!p) {
      res.writeHead(503).end("identity provider not started");
      return;
    }
    if ((req.url ?? "").startsWith("/interaction/")) {
      finishInteraction(p, req, res).catch((e: unknown) => {
        if (!res.headersSent) res.writeHead(500).end(`interaction failed: ${String(e)}`);
      });
      return;
    }
    void p.callback()(req, res);
  };
}
