// The hub row's sign-in: a static key or a Google sign-in through the hub's
// identity service, and the AI Models tab's banner while signed out.

import { useState } from "react";
import { useAiSettings } from "../ai/settings";
import { connectedGoogleMail, isSessionOnly, isZanuSignedOut, signInZanu, signOutZanu, useOAuthAccounts, ZANU_ACCOUNT_ID } from "../connections";
import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import { openSettings } from "../ops/navigate";

export function useHubAccount() {
  return useOAuthAccounts((s) => s.accounts.find((a) => a.id === ZANU_ACCOUNT_ID));
}

/** Signs in and tells how it went; a failed first sign-in goes back to the key. */
export async function signInWithNotice(): Promise<void> {
  try {
    const { email } = await signInZanu();
    // The session-only notice (with its Retry) says more, and must not be replaced.
    if (!isSessionOnly(ZANU_ACCOUNT_ID)) toast(email ? `Signed in to Zanu as ${email}` : "Signed in to Zanu", 2500);
  } catch (e) {
    toast(`Zanu sign-in failed: ${errorText(e)}`, 4000);
    if (!useOAuthAccounts.getState().accounts.some((a) => a.id === ZANU_ACCOUNT_ID)) {
      useAiSettings.setState((s) => ({ zanuAuthMode: "key", zanuToken: s.zanuApiKey }));
    }
  }
}

export function HubSignIn() {
  const mode = useAiSettings((s) => s.zanuAuthMode);
  const account = useHubAccount();
  const gmail = useOAuthAccounts((s) => connectedGoogleMail(s.accounts));
  const [busy, setBusy] = useState(false);
  const start = () => {
    setBusy(true);
    void signInWithNotice().finally(() => setBusy(false));
  };
  const chooseOAuth = () => {
    useAiSettings.setState((s) => ({ ...(s.zanuAuthMode !== "oauth" ? { zanuApiKey: s.zanuToken || s.zanuApiKey } : {}), zanuAuthMode: "oauth" }));
    if (!account) start();
  };
  const chooseKey = () => useAiSettings.setState((s) => ({ zanuAuthMode: "key", zanuToken: s.zanuApiKey }));
  return (
    <span className="hub-sign-in">
      <span className="segmented" role="group" aria-label="Zanu sign-in mode">
        <button type="button" aria-pressed={mode === "key"} className={mode === "key" ? "on" : ""} onClick={chooseKey}>
          API key
        </button>
        <button type="button" aria-pressed={mode === "oauth"} className={mode === "oauth" ? "on" : ""} onClick={chooseOAuth}>
          Sign in (Google)
        </button>
      </span>
      {mode === "oauth" &&
        (account && account.status !== "error" ? (
          <span className="hub-account">
            <span data-testid="hub-connected">Connected as {account.identifier ?? account.displayName}</span>{" "}
            <button type="button" onClick={() => void signOutZanu()}>
              Sign out
            </button>
            {!gmail && (
              <small className="muted">
                This signs you in to Zanu only — it does not connect Gmail or Calendar, even though you approved a Google screen.{" "}
                <a
                  href="#accounts-email"
                  data-internal="true"
                  onClick={(e) => {
                    e.preventDefault();
                    openSettings("email");
                  }}
                >
                  Connect them in Accounts & Email
                </a>
              </small>
            )}
          </span>
        ) : (
          <button type="button" disabled={busy} onClick={start}>
            {busy ? "Opening browser…" : account?.status === "error" ? "Session expired — sign in again" : "Sign in with Google"}
          </button>
        ))}
    </span>
  );
}

/** Shown above the model list while no hub sign-in or key is there. */
export function SignedOutBanner() {
  // Either store changing can sign the user in or out.
  useAiSettings(() => isZanuSignedOut());
  useOAuthAccounts(() => isZanuSignedOut());
  if (!isZanuSignedOut()) return null;
  return (
    <div className="banner hub-banner" role="status">
      <strong>Not signed in to Zanu Hub</strong>
      <span>Hub models (Claude via Bedrock) need an account. Sign in, or paste a key under AI Providers.</span>
      <button
        type="button"
        onClick={() => {
          useAiSettings.setState((s) => ({ ...(s.zanuAuthMode !== "oauth" ? { zanuApiKey: s.zanuToken || s.zanuApiKey } : {}), zanuAuthMode: "oauth" }));
          void signInWithNotice();
        }}
      >
        Sign in to Zanu Hub
      </button>
    </div>
  );
}
