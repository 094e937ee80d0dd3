// Settings → Connected Accounts: a row per OAuth provider with its client id
// and secret, and the list of connected accounts.

import { useState } from "react";
import {
  connectProvider,
  isSessionOnly,
  pastedClientId,
  providerCatalogue,
  removeAccount,
  saveClientId,
  saveClientSecret,
  useOAuthAccounts,
  type AccountStatus,
  type OAuthAccount,
  type OAuthProviderDef,
} from "../connections";
import { errorText } from "../core/shell";
import { toast } from "../core/toast";

export function statusText(a: Pick<OAuthAccount, "status" | "errorMessage">): string {
  const texts: Record<AccountStatus, string> = {
    connected: "✓ connected",
    connecting: "connecting…",
    error: `✕ ${a.errorMessage || "error"}`,
    disconnected: "disconnected",
  };
  return texts[a.status];
}

function ProviderRow({ p }: { p: OAuthProviderDef }) {
  const [clientId, setClientId] = useState(() => pastedClientId(p.id));
  const [secret, setSecret] = useState("");
  const [busy, setBusy] = useState(false);
  const connect = async () => {
    if (!clientId.trim()) {
      toast(`Paste a client ID for ${p.label} first.`, 3000);
      return;
    }
    setBusy(true);
    try {
      saveClientId(p.id, clientId);
      await saveClientSecret(p.id, secret);
      setSecret("");
      const r = await connectProvider(p.id, { clientId: clientId.trim() });
      // The session-only notice (with its Retry) says more, and must not be replaced.
      if (!isSessionOnly(r.accountId)) toast(r.identifier ? `Connected ${p.label} (${r.identifier})` : `Connected ${p.label}`, 2500);
    } catch (e) {
      toast(`Connect failed: ${errorText(e)}`, 4000);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="oauth-provider" data-provider={p.id}>
      <strong>{p.label}</strong>
      <input aria-label={`${p.label} client ID`} placeholder="Client ID from developer console" value={clientId} onChange={(e) => setClientId(e.target.value)} />
      <input
        type="password"
        aria-label={`${p.label} client secret`}
        placeholder="Client secret (only for Web clients)"
        value={secret}
        onChange={(e) => setSecret(e.target.value)}
      />
      <button type="button" disabled={busy || !clientId.trim()} onClick={() => void connect()}>
        {busy ? "Opening browser…" : "Connect"}
      </button>
    </div>
  );
}

export function ConnectedAccounts() {
  const accounts = useOAuthAccounts((s) => s.accounts);
  return (
    <section className="connected-accounts">
      <h2>Connected Accounts</h2>
      <div className="oauth-providers">
        {providerCatalogue().map((p) => (
          <ProviderRow key={p.id} p={p} />
        ))}
      </div>
      <h3>Connected accounts</h3>
      {accounts.length === 0 ? (
        <p className="muted">No accounts connected yet.</p>
      ) : (
        <ul className="oauth-accounts">
          {accounts.map((a) => (
            <li key={a.id} data-account={a.id}>
              <strong>{a.displayName}</strong> <span className="muted">{a.providerId}</span> <span className={`status-${a.status}`}>{statusText(a)}</span>{" "}
              <button
                type="button"
                onClick={() =>
                  void removeAccount(a.id).then(() => toast(`Disconnected ${a.displayName}`, 2000))
                }
              >
                Disconnect
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
