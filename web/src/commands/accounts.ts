// Accounts and sign-in: secrets in the desktop's credential store, OAuth
// redirects caught on a loopback port, and sign-in windows.
import { invoke } from "../core/shell";

export type CredentialErrorKind = "no_store" | "locked" | "no_entry" | "timeout" | "platform" | "verify";

/** The outcome of every credential command; the call itself resolves either way. */
export type CredentialResult =
  | { status: "ok"; value: string | null }
  | { status: "failed"; kind: CredentialErrorKind; detail: string };

export function credentialGet(accountKey: string): Promise<CredentialResult> {
  return invoke<CredentialResult>("credential_get", { accountKey });
}

export function credentialPut(accountKey: string, secret: string): Promise<CredentialResult> {
  return invoke<CredentialResult>("credential_put", { accountKey, secret });
}

export function credentialDelete(accountKey: string): Promise<CredentialResult> {
  return invoke<CredentialResult>("credential_delete", { accountKey });
}

/** The parsed redirect: all four keys are always there. */
export interface OAuthCallbackResult {
  code: string | null;
  state: string | null;
  error: string | null;
  error_description: string | null;
}

/** Reserves 127.0.0.1:port (any free port when none); resolves the bound port. */
export function oauthBindListener(port?: number | null): Promise<number> {
  return invoke<number>("oauth_bind_listener", { port: port ?? null });
}

/** Waits for the redirect carrying `expectedState` (required) on the bound port. */
export function oauthAwaitCode(port: number, timeoutSecs: number, expectedState: string): Promise<OAuthCallbackResult> {
  return invoke<OAuthCallbackResult>("oauth_await_code", { port, timeoutSecs, expectedState });
}

/** Gives the port up; true when a listener was registered on it. */
export function oauthCancel(port: number): Promise<boolean> {
  return invoke<boolean>("oauth_cancel", { port });
}

/** Opens (or focuses) the tab's sign-in window; listen for authPopoutCompleteEvent(tabId). */
export function authPopoutOpen(tabId: string, authUrl: string, originDomain: string): Promise<null> {
  return invoke<null>("auth_popout_open", { tabId, authUrl, originDomain });
}

/** The event a tab's sign-in window sends once it has come back to its site. */
export function authPopoutCompleteEvent(tabId: string): string {
  return `auth-popout-complete:${tabId}`;
}
