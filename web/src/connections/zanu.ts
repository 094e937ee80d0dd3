// Signing in to the hub: the hosted identity service's id token is the hub
// bearer. The token keeper refreshes it before it lapses, and the signed-out
// notice tells the user once when a hub request finds no way in.

import { aiSettings, useAiSettings } from "../ai/settings";
import { setOAuthTokenSource, setSignedOutHook } from "../ai/hub";
import { errorText, isShell } from "../core/shell";
import { toast } from "../core/toast";
import { egressAllowed } from "../net/posture";
import { byId, markUsed, missingSignInText, removeAccount, setStatus, updateTokens, upsertAccount, whenRestored } from "./accounts";
import { hubProviderDef, ZANU_ACCOUNT_ID } from "./catalog";
import { oauthEndpoints } from "./endpoints";
import { jwtClaims, refreshTokens, runOAuthFlow, type OAuthTokens } from "./flow";
import { openSettingsSection } from "./nav";
import { testSeams } from "../core/testSeams";

export { ZANU_ACCOUNT_ID };

export const NO_ID_TOKEN = "Cognito did not return an id_token — check the app-client scopes (need openid).";
export const HUB_SIGN_IN_UNSET = "Zanu sign-in is not configured in this build (no identity service address).";

function hubProvider() {
  return { ...hubProviderDef(), clientId: oauthEndpoints.hubClientId };
}

const idTokenOf = (t: OAuthTokens) => (typeof t.raw.id_token === "string" ? t.raw.id_token : "");

/** The expiry from the id token's "exp" claim, else the exchange's. */
function withTokenExpiry(t: OAuthTokens): OAuthTokens {
  const exp = jwtClaims(idTokenOf(t)).exp;
  return typeof exp === "number" && Number.isFinite(exp) ? { ...t, expiresAt: exp * 1000 } : t;
}

let expiryNoticeShown = false;

export async function signInZanu(): Promise<{ email?: string }> {
  const p = hubProvider();
  if (!p.authUrl || !p.tokenUrl || !p.clientId) throw new Error(HUB_SIGN_IN_UNSET);
  const tokens = await runOAuthFlow(p);
  const idToken = idTokenOf(tokens);
  if (!idToken) throw new Error(NO_ID_TOKEN);
  const claims = jwtClaims(idToken);
  const email = typeof claims.email === "string" && claims.email ? claims.email : undefined;
  await upsertAccount({
    id: ZANU_ACCOUNT_ID,
    providerId: ZANU_ACCOUNT_ID,
    displayName: email ?? "Zanu account",
    ...(email ? { identifier: email } : {}),
    status: "connected",
    tokens: withTokenExpiry(tokens),
  });
  const s = aiSettings();
  useAiSettings.setState({ ...(s.zanuAuthMode !== "oauth" ? { zanuApiKey: s.zanuToken } : {}), zanuToken: idToken, zanuAuthMode: "oauth" });
  expiryNoticeShown = false;
  return email ? { email } : {};
}

export async function signOutZanu(): Promise<void> {
  await removeAccount(ZANU_ACCOUNT_ID);
  useAiSettings.setState((s) => ({ zanuAuthMode: "key", zanuToken: s.zanuApiKey || "" }));
  rearmZanuSignedOutNotice();
}

let hubRefresh: Promise<string | null> | null = null;

export async function ensureFreshZanuToken(force = false): Promise<string | null> {
  const a = byId(ZANU_ACCOUNT_ID);
  if (!a) return null;
  const idToken = typeof a.tokens.raw.id_token === "string" ? a.tokens.raw.id_token : "";
  if (!force && idToken && a.tokens.expiresAt - Date.now() > 300_000) {
    useAiSettings.setState({ zanuToken: idToken });
    return idToken;
  }
  if (!egressAllowed("hub")) return idToken || null;
  // Without the identity service's address nothing can be refreshed, and that
  // says nothing about the sign-in itself.
  if (!oauthEndpoints.hubToken) return idToken || null;
  hubRefresh ??= (async () => {
    try {
      await whenRestored();
      const now = byId(ZANU_ACCOUNT_ID);
      if (!now) return null;
      if (!now.tokens.refreshToken) {
        const text = missingSignInText(ZANU_ACCOUNT_ID);
        setStatus(ZANU_ACCOUNT_ID, "error", text);
        if (!expiryNoticeShown) {
          expiryNoticeShown = true;
          toast(`Zanu sign-in needed — ${text} (Settings → AI Models)`, 6000);
        }
        return null;
      }
      try {
        const tokens = withTokenExpiry(await refreshTokens(hubProvider(), now.tokens.refreshToken));
        await updateTokens(ZANU_ACCOUNT_ID, tokens);
        markUsed(ZANU_ACCOUNT_ID);
        const fresh = idTokenOf(tokens);
        useAiSettings.setState({ zanuToken: fresh });
        expiryNoticeShown = false;
        return fresh || null;
      } catch (e) {
        setStatus(ZANU_ACCOUNT_ID, "error", errorText(e) || "token refresh failed");
        if (!expiryNoticeShown) {
          expiryNoticeShown = true;
          toast("Zanu session expired — sign in again (Settings → AI Models).", 6000);
        }
        return null;
      }
    } finally {
      hubRefresh = null;
    }
  })();
  return hubRefresh;
}

export function isZanuSignedOut(): boolean {
  const s = aiSettings();
  if (s.zanuAuthMode === "oauth") return byId(ZANU_ACCOUNT_ID)?.status !== "connected";
  return s.zanuToken.trim() === "";
}

let signedOutShown = false;

export function notifyZanuSignedOut(): void {
  if (signedOutShown || !isZanuSignedOut()) return;
  signedOutShown = true;
  toast("Not signed in to Zanu — AI features need an account.", 6000, {
    important: true,
    action: { label: "Sign in", onClick: () => openSettingsSection("models") },
  });
}

export function rearmZanuSignedOutNotice(): void {
  signedOutShown = false;
}

let keeperStarted = false;

/** Once per page: now, every 120 s, and whenever the page becomes visible. */
export function startZanuTokenKeeper(): void {
  if (keeperStarted) return;
  keeperStarted = true;
  const keep = () => {
    if (!egressAllowed("hub") || aiSettings().zanuAuthMode !== "oauth") return;
    void ensureFreshZanuToken().catch((e) => console.warn("[zanu] token keeper:", errorText(e)));
  };
  keep();
  setInterval(keep, 120_000);
  if (typeof document !== "undefined") {
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") keep();
    });
  }
}

/** Hands the hub client its OAuth token source and its signed-out notice. */
export function installZanuSignIn(): void {
  setOAuthTokenSource((force) => (isShell() ? ensureFreshZanuToken(force) : Promise.resolve(null)));
  setSignedOutHook(notifyZanuSignedOut);
}

function _resetZanuForTests(): void {
  expiryNoticeShown = false;
  signedOutShown = false;
  hubRefresh = null;
  keeperStarted = false;
}

// What tests may reset or replace here; they take it from ./zanu.test-support.
declare global {
  interface HalmTestSeams {
    "connections/zanu": { _resetZanuForTests: typeof _resetZanuForTests };
  }
}
testSeams("connections/zanu", { _resetZanuForTests });
