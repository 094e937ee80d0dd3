// Connecting accounts: any catalogue provider, and Google's one consent for
// Gmail and Calendar; the Google link's state and the start-up Gmail check.

import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import { byId, byProvider, getAccessToken, listAccounts, setStatus, upsertAccount, type OAuthAccount } from "./accounts";
import {
  clientIdFor,
  GOOGLE_MAIL_SCOPE,
  googleClientSecret,
  googleServicesDef,
  pastedClientId,
  pastedClientSecret,
  providerDef,
  saveClientId,
  saveClientSecret,
} from "./catalog";
import { oauthEndpoints } from "./endpoints";
import { runOAuthFlow, type OAuthTokens } from "./flow";
import { fetchFor } from "./http";
import { testSeams } from "../core/testSeams";

async function getJson(url: string, accessToken: string): Promise<Record<string, unknown> | null> {
  try {
    const res = await fetchFor("service")(url, { headers: { Authorization: `Bearer ${accessToken}`, Accept: "application/json" } });
    if (!res.ok) return null;
    const v = (await res.json()) as unknown;
    return v && typeof v === "object" ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

const str = (v: unknown) => (typeof v === "string" && v ? v : undefined);

/** Who the new account is: an e-mail or login, when the provider tells. */
export async function identityOf(providerId: string, accessToken: string): Promise<string | undefined> {
  if (providerId.startsWith("google-")) return str((await getJson(oauthEndpoints.googleUserInfo, accessToken))?.email);
  if (providerId.startsWith("microsoft-")) {
    const me = await getJson(oauthEndpoints.graphMe, accessToken);
    return str(me?.mail) ?? str(me?.userPrincipalName);
  }
  if (providerId === "github") {
    const u = await getJson(oauthEndpoints.githubUser, accessToken);
    return str(u?.email) ?? str(u?.login);
  }
  return undefined;
}

export async function connectProvider(
  providerId: string,
  opts: { clientId: string; clientSecret?: string; scopes?: string[] },
): Promise<{ accountId: string; identifier?: string }> {
  const def = providerDef(providerId);
  if (!def || providerId === "zanu-cognito") throw new Error(`Unknown OAuth provider: ${providerId}`);
  const clientSecret = opts.clientSecret || (await pastedClientSecret(providerId));
  const tokens = await runOAuthFlow({ ...def, scopes: opts.scopes ?? def.scopes, clientId: opts.clientId, ...(clientSecret ? { clientSecret } : {}) });
  const identifier = await identityOf(providerId, tokens.accessToken);
  const id = `${providerId}:${identifier ?? Date.now()}`;
  await upsertAccount({ id, providerId, displayName: identifier ?? def.label, ...(identifier ? { identifier } : {}), tokens });
  return { accountId: id, ...(identifier ? { identifier } : {}) };
}

export const NO_GOOGLE_CLIENT = "No Google client ID is configured — paste one for Gmail in Settings → Connected Accounts.";

export const GMAIL_NOT_GRANTED =
  'Gmail access was not granted — re-run Connect and keep the "Read, compose, and send" mailbox permission enabled.';

export const hasScope = (scopes: string, scope: string) => scopes.split(/\s+/).includes(scope);

/** One consent for Gmail and Calendar; answers the e-mail. */
export async function connectGoogleServices(emailHint?: string): Promise<{ email: string; mail: boolean; calendar: boolean }> {
  const pastedId = pastedClientId("google-gmail") || pastedClientId("google-calendar");
  const clientId = pastedId || clientIdFor("google-gmail");
  if (!clientId) throw new Error(NO_GOOGLE_CLIENT);
  const clientSecret = await googleClientSecret();
  const tokens: OAuthTokens = await runOAuthFlow({ ...googleServicesDef(), clientId, ...(clientSecret ? { clientSecret } : {}) });
  const email = (await identityOf("google-gmail", tokens.accessToken)) ?? (emailHint?.trim() || undefined);
  if (!email) throw new Error("Could not determine your Google account email — please try Connect again.");
  const calendar = tokens.scopes.includes("calendar.events");
  const mail = hasScope(tokens.scopes, GOOGLE_MAIL_SCOPE);
  const granted = [...(calendar ? ["google-calendar"] : []), ...(mail ? ["google-gmail"] : [])];
  for (const providerId of granted) {
    await upsertAccount({ id: `${providerId}:${email}`, providerId, displayName: email, identifier: email, tokens: { ...tokens } });
    if (pastedId) {
      saveClientId(providerId, pastedId);
      if (clientSecret) await saveClientSecret(providerId, clientSecret);
    }
  }
  if (!mail) throw new Error(GMAIL_NOT_GRANTED);
  return { email, mail, calendar };
}

export type GoogleLinkState = "disconnected" | "connected" | "needs-reconnect";

export function googleLinkState(kind: "mail" | "calendar", accounts: readonly OAuthAccount[] = listAccounts()): GoogleLinkState {
  const providerId = kind === "mail" ? "google-gmail" : "google-calendar";
  const mine = accounts.filter((a) => a.providerId === providerId);
  if (mine.length === 0) return "disconnected";
  const live = mine.some(
    (a) => (a.status === "connected" || a.status === "connecting") && (kind === "calendar" || hasScope(a.tokens.scopes, GOOGLE_MAIL_SCOPE)),
  );
  return live ? "connected" : "needs-reconnect";
}

/** The e-mail of the connected Gmail account holding the full-mailbox scope. */
export function connectedGoogleMail(accounts: readonly OAuthAccount[] = listAccounts()): string | undefined {
  const a = accounts.find((x) => x.providerId === "google-gmail" && x.status === "connected" && hasScope(x.tokens.scopes, GOOGLE_MAIL_SCOPE));
  return a ? (a.identifier ?? a.id.slice("google-gmail:".length)) : undefined;
}

/** Removes both Google accounts of an e-mail. */
export async function disconnectGoogle(email: string, remove: (id: string) => Promise<void>): Promise<void> {
  for (const id of [`google-gmail:${email}`, `google-calendar:${email}`]) if (byId(id)) await remove(id);
}

let gmailChecked: Promise<GoogleLinkState> | null = null;

/**
 * Once per page: the Gmail account gets a token now, so an expired sign-in is
 * told at start-up rather than at the first mail read. The mail code asks the
 * same promise instead of probing again.
 */
export function checkGmailLink(reconnect: () => void): Promise<GoogleLinkState> {
  gmailChecked ??= (async () => {
    const a = byProvider("google-gmail").find((x) => x.status === "connected" || x.status === "connecting");
    if (a) {
      try {
        await getAccessToken(a.id);
      } catch (e) {
        setStatus(a.id, "error", errorText(e));
      }
    }
    const state = googleLinkState("mail");
    if (state === "needs-reconnect") {
      toast("Gmail needs reconnecting — your Google sign-in expired. Nothing that reads or sends mail will work until you reconnect.", 12000, {
        important: true,
        action: { label: "Reconnect Gmail", onClick: reconnect },
      });
    }
    return state;
  })();
  return gmailChecked;
}

function _resetGmailCheckForTests(): void {
  gmailChecked = null;
}

// What tests may reset or replace here; they take it from ./connect.test-support.
declare global {
  interface HalmTestSeams {
    "connections/connect": { _resetGmailCheckForTests: typeof _resetGmailCheckForTests };
  }
}
testSeams("connections/connect", { _resetGmailCheckForTests });
