// The credential client: secrets go to the desktop's credential store
// through the core, never into page storage.

import { credentialDelete, credentialGet, credentialPut, type CredentialResult } from "../commands/accounts";
import { errorText, isShell } from "../core/shell";

export type CredentialFailureKind =
  | "no_store"
  | "locked"
  | "timeout"
  | "platform"
  | "verify"
  | "no_entry"
  | "no_runtime"
  | "ipc";

export type CredentialOutcome =
  | { status: "ok"; value: string | null }
  | { status: "failed"; kind: CredentialFailureKind; detail: string };

export const NO_RUNTIME_DETAIL = "no desktop runtime in this context — nothing here can hold a credential securely";

/** The platform's store, named from the user agent. */
export function credentialStoreName(ua: string = typeof navigator === "undefined" ? "" : navigator.userAgent): string {
  if (/Mac OS X|Macintosh/.test(ua)) return "the macOS Keychain";
  if (/Windows/.test(ua)) return "Windows Credential Manager";
  if (/Linux|X11/.test(ua)) return "a Secret Service keyring (GNOME Keyring or KWallet)";
  return "a system credential store";
}

export function credentialFailureText(kind: CredentialFailureKind, ua?: string): { reason: string; advice: string } {
  const agent = ua ?? (typeof navigator === "undefined" ? "" : navigator.userAgent);
  const store = credentialStoreName(agent);
  const mac = /Mac OS X|Macintosh/.test(agent);
  const linuxOrBrowser = /Linux|X11/.test(agent) || !isShell();
  switch (kind) {
    case "no_store":
      return {
        reason: `${store} is not available on this system`,
        advice: linuxOrBrowser
          ? "Install and start a keyring (GNOME Keyring or KWallet — a headless or SSH session has no D-Bus session bus to reach one), then Retry."
          : "Restart Halm, then Retry.",
      };
    case "locked":
      return { reason: `${store} is locked`, advice: mac ? "Unlock your login keychain, then Retry." : "Unlock your keyring, then Retry." };
    case "timeout":
      return {
        reason: `${store} did not answer`,
        advice: mac
          ? "Answer the Keychain prompt if one is showing, then Retry."
          : "Check that your keyring is running and unlocked, then Retry.",
      };
    case "platform":
      return { reason: `${store} refused the write`, advice: "Retry; if it keeps failing, use Send Feedback and include the detail." };
    case "verify":
      return {
        reason: `${store} did not read back what was written`,
        advice: "Retry; if it keeps failing, use Send Feedback and include the detail.",
      };
    case "no_entry":
      return { reason: `${store} has no entry for this account`, advice: "Retry; if it keeps failing, disconnect and reconnect the account." };
    case "no_runtime":
      return { reason: "this browser build has no secure credential store", advice: "Use the desktop app to stay signed in across sessions." };
    case "ipc":
      return { reason: `${store} could not be reached`, advice: "Restart Halm, then Retry." };
  }
}

async function call(run: () => Promise<CredentialResult>): Promise<CredentialOutcome> {
  if (!isShell()) return { status: "failed", kind: "no_runtime", detail: NO_RUNTIME_DETAIL };
  try {
    return (await run()) as CredentialOutcome;
  } catch (e) {
    return { status: "failed", kind: "ipc", detail: errorText(e) };
  }
}

export const putCredential = (accountKey: string, secret: string) => call(() => credentialPut(accountKey, secret));
export const getCredential = (accountKey: string) => call(() => credentialGet(accountKey));
export const deleteCredential = (accountKey: string) => call(() => credentialDelete(accountKey));
