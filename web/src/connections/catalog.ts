// The OAuth providers the page can connect, the hub's sign-in provider, and
// the client ids and secrets the user pasted for them.

import { localGet, localRemove, localSet } from "../core/storage/local";
import { deleteCredential, getCredential, putCredential } from "../ai/credentials";
import { oauthEndpoints } from "./endpoints";
import { testSeams } from "../core/testSeams";

export interface OAuthProviderDef {
  id: string;
  label: string;
  authUrl: string;
  tokenUrl: string;
  scopes: string[];
  extraAuthParams?: Record<string, string>;
  loopbackPort?: number;
}

/** A provider ready for a flow: the definition with its client. */
export interface OAuthProvider extends OAuthProviderDef {
  clientId: string;
  clientSecret?: string;
}

export const GOOGLE_MAIL_SCOPE = "https://mail.google.com/";
export const GOOGLE_CALENDAR_SCOPE = "https://www.googleapis.com/auth/calendar.events";
export const GOOGLE_EMAIL_SCOPE = "https://www.googleapis.com/auth/userinfo.email";
const GOOGLE_EXTRA = { access_type: "offline", prompt: "consent" };

export const ZANU_ACCOUNT_ID = "zanu-cognito";

/** The catalogue, read at call time so a replaced endpoint table is seen. */
export function providerCatalogue(): OAuthProviderDef[] {
  const e = oauthEndpoints;
  return [
    { id: "google-calendar", label: "Google Calendar", authUrl: e.googleAuth, tokenUrl: e.googleToken, scopes: [GOOGLE_CALENDAR_SCOPE, GOOGLE_EMAIL_SCOPE], extraAuthParams: GOOGLE_EXTRA },
    { id: "google-gmail", label: "Gmail", authUrl: e.googleAuth, tokenUrl: e.googleToken, scopes: [GOOGLE_MAIL_SCOPE, GOOGLE_EMAIL_SCOPE], extraAuthParams: GOOGLE_EXTRA },
    { id: "microsoft-outlook", label: "Outlook", authUrl: e.microsoftAuth, tokenUrl: e.microsoftToken, scopes: ["offline_access", "User.Read", "Mail.ReadWrite", "Mail.Send"] },
    { id: "microsoft-calendar", label: "Outlook Calendar", authUrl: e.microsoftAuth, tokenUrl: e.microsoftToken, scopes: ["offline_access", "User.Read", "Calendars.ReadWrite"] },
    { id: "github", label: "GitHub", authUrl: e.githubAuth, tokenUrl: e.githubToken, scopes: ["repo", "read:user", "user:email"] },
    { id: "slack", label: "Slack", authUrl: e.slackAuth, tokenUrl: e.slackToken, scopes: ["channels:read", "chat:write", "users:read"] },
    { id: "notion", label: "Notion", authUrl: e.notionAuth, tokenUrl: e.notionToken, scopes: [] },
  ];
}

export function hubProviderDef(): OAuthProviderDef {
  return {
    id: ZANU_ACCOUNT_ID,
    label: "Zanu (Corvane)",
    authUrl: oauthEndpoints.hubAuth,
    tokenUrl: oauthEndpoints.hubToken,
    scopes: ["openid", "email", "profile"],
    extraAuthParams: { identity_provider: "Google" },
    loopbackPort: 8765,
  };
}

/** Google's combined consent for Gmail and Calendar. */
export function googleServicesDef(): OAuthProviderDef {
  return {
    id: "google-services",
    label: "Google (Gmail + Calendar)",
    authUrl: oauthEndpoints.googleAuth,
    tokenUrl: oauthEndpoints.googleToken,
    scopes: [GOOGLE_MAIL_SCOPE, GOOGLE_CALENDAR_SCOPE, GOOGLE_EMAIL_SCOPE],
    extraAuthParams: GOOGLE_EXTRA,
  };
}

export function providerDef(id: string): OAuthProviderDef | undefined {
  if (id === ZANU_ACCOUNT_ID) return hubProviderDef();
  return providerCatalogue().find((p) => p.id === id);
}

export const isGoogleProvider = (id: string) => id.startsWith("google-");

const clientIdKey = (id: string) => `halm.oauth.clientId.${id}`;

/**
 * The client id for a provider: the one the user pasted, else (Google) the
 * deployment's. A Google id stored without the user's mark did not come from
 * the user and is dropped.
 */
export function clientIdFor(providerId: string): string {
  const stored = localGet(clientIdKey(providerId))?.trim() ?? "";
  const byUser = localGet(`${clientIdKey(providerId)}.source`) === "user";
  if (isGoogleProvider(providerId)) {
    if (stored && !byUser) {
      localRemove(clientIdKey(providerId));
      localRemove(`${clientIdKey(providerId)}.source`);
      return googleClientId();
    }
    return stored || googleClientId();
  }
  if (providerId === ZANU_ACCOUNT_ID) return oauthEndpoints.hubClientId;
  return stored;
}

export function pastedClientId(providerId: string): string {
  return localGet(`${clientIdKey(providerId)}.source`) === "user" ? (localGet(clientIdKey(providerId)) ?? "") : "";
}

export function saveClientId(providerId: string, clientId: string): void {
  const v = clientId.trim();
  if (!v) {
    localRemove(clientIdKey(providerId));
    localRemove(`${clientIdKey(providerId)}.source`);
    return;
  }
  localSet(clientIdKey(providerId), v);
  localSet(`${clientIdKey(providerId)}.source`, "user");
}

/** The credential-store account of a pasted client secret. */
export const clientSecretAccount = (providerId: string) => `oauth-client:${providerId}`;

const secrets = new Map<string, string>();

/** Keeps a pasted secret in the credential store (removed when empty). */
export async function saveClientSecret(providerId: string, secret: string): Promise<void> {
  const v = secret.trim();
  if (v) {
    secrets.set(providerId, v);
    await putCredential(clientSecretAccount(providerId), v);
  } else {
    secrets.delete(providerId);
    await deleteCredential(clientSecretAccount(providerId));
  }
}

export async function pastedClientSecret(providerId: string): Promise<string | undefined> {
  if (secrets.has(providerId)) return secrets.get(providerId) || undefined;
  const r = await getCredential(clientSecretAccount(providerId));
  const v = r.status === "ok" ? (r.value ?? "") : "";
  secrets.set(providerId, v);
  return v || undefined;
}

export function googleClientId(): string {
  return oauthEndpoints.googleClientId;
}

/** Google is a public client; a secret exists only when the user pasted one for a Google provider. */
export async function googleClientSecret(): Promise<string | undefined> {
  return (await pastedClientSecret("google-gmail")) ?? (await pastedClientSecret("google-calendar"));
}

function _forgetClientSecretsForTests(): void {
  secrets.clear();
}

// What tests may reset or replace here; they take it from ./catalog.test-support.
declare global {
  interface HalmTestSeams {
    "connections/catalog": { _forgetClientSecretsForTests: typeof _forgetClientSecretsForTests };
  }
}
testSeams("connections/catalog", { _forgetClientSecretsForTests });
