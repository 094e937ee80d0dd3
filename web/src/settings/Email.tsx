// Settings → Accounts & Email: the Google tile (one consent for Gmail and
// Calendar), the mailboxes, the editor of other providers and the mail cache.

import { useState } from "react";
import { connectedGoogleMail, connectGoogleWithNotice, disconnectGoogle, googleLinkState, removeAccount, useOAuthAccounts } from "../connections";
import { toast } from "../core/toast";
import { AccountEditor, CacheSettings, EmailAccountsList, type MailAccount } from "../mail";

export function GoogleTile() {
  const accounts = useOAuthAccounts((s) => s.accounts);
  const [busy, setBusy] = useState(false);
  const email = connectedGoogleMail(accounts);
  const mail = googleLinkState("mail", accounts);
  const connect = () => {
    setBusy(true);
    void connectGoogleWithNotice().finally(() => setBusy(false));
  };
  return (
    <div className="google-tile" data-link={mail}>
      <strong>Google</strong>
      {email ? (
        <p>
          ✓ Connected as {email} — Gmail + Calendar.{" "}
          <button
            type="button"
            onClick={() => void disconnectGoogle(email, removeAccount).then(() => toast("Disconnected Google.", 2000))}
          >
            Disconnect
          </button>
        </p>
      ) : mail === "needs-reconnect" ? (
        <p>
          Google sign-in expired{" "}
          <button type="button" disabled={busy} onClick={connect}>
            Reconnect Google
          </button>
        </p>
      ) : (
        <p>
          <button type="button" disabled={busy} onClick={connect}>
            {busy ? "Opening browser…" : "Continue with Google"}
          </button>
        </p>
      )}
    </div>
  );
}

export function AccountsAndEmail() {
  const [editing, setEditing] = useState<MailAccount | null>(null);
  return (
    <section className="accounts-email">
      <h2>Accounts & Email</h2>
      <GoogleTile />
      <EmailAccountsList onEdit={setEditing} />
      <AccountEditor editing={editing} onDone={() => setEditing(null)} />
      <CacheSettings />
    </section>
  );
}
