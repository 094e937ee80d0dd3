// Settings for mail: the list of mailboxes ("Email Accounts"), the editor of
// IMAP / app-password accounts with its presets and "Test connection", and
// the cache caps with the memory bar.

import { useEffect, useState } from "react";
import { connectGoogleWithNotice, listAccounts, removeAccount, useOAuthAccounts } from "../connections";
import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import {
  addMailAccount,
  normalisePassword,
  presetOf,
  PRESETS,
  removeMailAccount,
  setActiveMailAccount,
  updateMailAccount,
  useMailAccounts,
  hydrateMailAccounts,
  withPasswords,
  type MailAccount,
  type PresetId,
} from "./accounts";
import { cacheConfig, clearDiskCache, clearMemoryCache, memoryStats, setCacheConfig, type MailCacheConfig } from "./cache";
import { testLogin } from "./client";
import "./mail.css";

export const EMAIL_ACCOUNTS_DESCRIPTION =
  "Mailboxes the Inbox reads and Compose sends from. Gmail connects in one tap with Google (no password); any other provider works with an IMAP/SMTP app password. Passwords are stored locally and never shown.";

export interface MailboxRow {
  id: string;
  email: string;
  type: string;
  active: boolean;
}

export function mailboxRows(accounts: readonly MailAccount[], activeId: string): MailboxRow[] {
  const rows: MailboxRow[] = listAccounts()
    .filter((o) => o.providerId === "google-gmail")
    .map((o) => ({ id: `gmail:${o.id}`, email: o.identifier || o.displayName, type: "Gmail (OAuth)", active: false }));
  for (const a of accounts) rows.push({ id: a.id, email: a.imapUser || a.label, type: a.imapHost || "IMAP", active: a.id === activeId });
  return rows;
}

/** The mailboxes; with `onEdit`, each IMAP account offers Edit (the editor beside the list edits it). */
export function EmailAccountsList({ onEdit }: { onEdit?: (a: MailAccount) => void } = {}) {
  useOAuthAccounts((s) => s.accounts);
  const { accounts, activeAccountId } = useMailAccounts();
  useEffect(() => {
    void hydrateMailAccounts();
  }, []);
  const rows = mailboxRows(accounts, activeAccountId);
  return (
    <section className="email-accounts">
      <h3>Email Accounts</h3>
      <p className="muted">{EMAIL_ACCOUNTS_DESCRIPTION}</p>
      {rows.length === 0 ? (
        <p className="muted">No mailbox yet.</p>
      ) : (
        <ul>
          {rows.map((r) => (
            <li key={r.id} data-account={r.id}>
              <strong>{r.email}</strong> <span className="muted">{r.type}</span> {r.active && <span className="chip">active</span>}
              {onEdit && !r.id.startsWith("gmail:") && (
                <button type="button" data-action="edit-account" onClick={() => onEdit(accounts.find((a) => a.id === r.id)!)}>
                  Edit
                </button>
              )}
              {!r.active && !r.id.startsWith("gmail:") && (
                <button type="button" onClick={() => void setActiveMailAccount(r.id)}>
                  Make active
                </button>
              )}
              <button
                type="button"
                onClick={() => void (r.id.startsWith("gmail:") ? removeAccount(r.id.slice("gmail:".length)) : removeMailAccount(r.id)).then(() => toast("Account removed.", 2500))}
              >
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
      <AddMailbox />
    </section>
  );
}

/** Adding a mailbox: an IMAP account with an app password, or Google in one tap. */
function AddMailbox() {
  const [choice, setChoice] = useState<"imap" | null>(null);
  const [busy, setBusy] = useState(false);
  const google = () => {
    setChoice(null);
    setBusy(true);
    void connectGoogleWithNotice().finally(() => setBusy(false));
  };
  return (
    <div className="mail-add">
      <div className="row" role="group" aria-label="Add a mailbox">
        <span className="muted">Add a mailbox:</span>
        <button type="button" data-add="imap" className={choice === "imap" ? "active" : ""} onClick={() => setChoice(choice === "imap" ? null : "imap")}>
          IMAP / app password
        </button>
        <button type="button" data-add="google" disabled={busy} onClick={google}>
          {busy ? "Opening Google…" : "Google"}
        </button>
      </div>
      {choice === "imap" && <AccountForm compact onSaved={() => setChoice(null)} />}
    </div>
  );
}

interface EditorFields {
  label: string;
  imapHost: string;
  imapPort: string;
  imapUser: string;
  imapPass: string;
  smtpHost: string;
  smtpPort: string;
  smtpUser: string;
  smtpPass: string;
  fromAddress: string;
  displayName: string;
  sentFolder: string;
}

const blank = (): EditorFields => ({ label: "", imapHost: "", imapPort: "993", imapUser: "", imapPass: "", smtpHost: "", smtpPort: "587", smtpUser: "", smtpPass: "", fromAddress: "", displayName: "", sentFolder: "" });
const ADDRESS = /^[^\s@<>]+@[^\s@<>]+$/;

/** What the editor saves: texts trimmed, passwords normalised, SMTP login from IMAP when empty; null with the missing field named. */
export function editorInput(f: EditorFields, existing: boolean): { ok: true; input: Parameters<typeof addMailAccount>[0] } | { ok: false; missing: string } {
  const t = (s: string) => s.trim();
  const smtpUser = t(f.smtpUser) || t(f.imapUser);
  const imapPass = normalisePassword(f.imapPass);
  const smtpPass = normalisePassword(f.smtpPass) || imapPass;
  const need: Array<[string, string]> = [
    ["IMAP host", t(f.imapHost)],
    ["IMAP user", t(f.imapUser)],
    ["SMTP host", t(f.smtpHost)],
    ["SMTP user", smtpUser],
  ];
  if (!existing) need.push(["IMAP password", imapPass], ["SMTP password", smtpPass]);
  // Mail goes out from an address: the login's when it is one, else the one given here.
  const fromAddress = t(f.fromAddress) || (ADDRESS.test(t(f.imapUser)) ? t(f.imapUser) : "");
  need.push(["From address", fromAddress]);
  const missing = need.find(([, v]) => !v);
  if (missing) return { ok: false, missing: missing[0] };
  if (!ADDRESS.test(fromAddress)) return { ok: false, missing: "A From address like name@example.com" };
  const port = (s: string, d: number) => (Number(s) > 0 ? Math.floor(Number(s)) : d);
  return {
    ok: true,
    input: {
      label: t(f.label) || t(f.imapUser),
      imapHost: t(f.imapHost),
      imapPort: port(f.imapPort, 993),
      imapUser: t(f.imapUser),
      imapPass,
      smtpHost: t(f.smtpHost),
      smtpPort: port(f.smtpPort, 587),
      smtpUser,
      smtpPass,
      fromAddress,
      displayName: t(f.displayName),
      sentFolder: t(f.sentFolder),
    },
  };
}

/** The editor of one IMAP account (`editing`), else of a new one; the accounts are listed beside it, not here. */
export function AccountEditor({ editing, onDone }: { editing: MailAccount | null; onDone: () => void }) {
  return (
    <section className="mail-editor">
      <h3>Other providers (IMAP / app password)</h3>
      {editing && <p className="muted">Editing {editing.label}</p>}
      <AccountForm key={editing?.id ?? "new"} account={editing} onSaved={onDone} />
    </section>
  );
}

const fieldsOf = (a: MailAccount): EditorFields => ({
  label: a.label,
  imapHost: a.imapHost,
  imapPort: String(a.imapPort),
  imapUser: a.imapUser,
  imapPass: "",
  smtpHost: a.smtpHost,
  smtpPort: String(a.smtpPort),
  smtpUser: a.smtpUser,
  smtpPass: "",
  fromAddress: a.fromAddress,
  displayName: a.displayName,
  sentFolder: a.sentFolder,
});

/**
 * The fields of one IMAP account, with the presets, Save and "Test
 * connection". Compact (the add form of the mailbox list) asks one email and
 * one password: SMTP logs in with the same.
 */
function AccountForm({ account = null, compact = false, onSaved }: { account?: MailAccount | null; compact?: boolean; onSaved: () => void }) {
  const editing = account?.id ?? null;
  const [preset, setPreset] = useState<PresetId>(account ? presetOf(account.imapHost) : "custom");
  const [f, setF] = useState<EditorFields>(() => (account ? fieldsOf(account) : blank()));
  const [status, setStatus] = useState("");
  const set = (k: keyof EditorFields) => (e: React.ChangeEvent<HTMLInputElement>) => setF({ ...f, [k]: e.target.value });
  const choose = (p: PresetId) => {
    setPreset(p);
    if (p !== "custom") setF({ ...f, imapHost: PRESETS[p].imapHost, smtpHost: PRESETS[p].smtpHost, imapPort: "993", smtpPort: "587" });
  };
  const save = async () => {
    const r = editorInput(f, editing !== null);
    if (!r.ok) return setStatus(`${r.missing} is needed.`);
    try {
      if (editing) await updateMailAccount(editing, r.input);
      else await addMailAccount(r.input, { makeActive: true });
      setStatus("Saved.");
      setF(blank());
      setPreset("custom");
      onSaved();
    } catch (e) {
      setStatus(errorText(e));
    }
  };
  const test = async () => {
    setStatus("Testing…");
    try {
      // An empty password field of an account being edited tests the stored one.
      const stored = account ? await withPasswords(account) : null;
      const imapPass = normalisePassword(f.imapPass) || stored?.imapPass || "";
      const smtpPass = normalisePassword(f.smtpPass) || (f.imapPass ? imapPass : stored?.smtpPass) || imapPass;
      await testLogin(
        { host: f.imapHost.trim(), port: Number(f.imapPort) || 993, user: f.imapUser.trim(), pass: imapPass },
        { host: f.smtpHost.trim(), port: Number(f.smtpPort) || 587, user: f.smtpUser.trim() || f.imapUser.trim(), pass: smtpPass },
      );
      setStatus("Connection works.");
    } catch (e) {
      setStatus(errorText(e));
    }
  };
  const input = (k: keyof EditorFields, label: string, type = "text") => (
    <label>
      {label} <input data-field={k} type={type} autoComplete="off" value={f[k]} onChange={set(k)} />
    </label>
  );
  return (
    <div className="mail-account-form" data-compact={compact || undefined}>
      <div className="row">
        {(Object.keys(PRESETS) as PresetId[]).map((p) => (
          <button key={p} type="button" data-preset={p} className={p === preset ? "active" : ""} onClick={() => choose(p)}>
            {PRESETS[p].label}
          </button>
        ))}
      </div>
      <div className="mail-editor-grid">
        {compact ? input("imapUser", "Email") : null}
        {input("label", "Label")}
        {input("imapHost", "IMAP host")}
        {input("imapPort", "IMAP port")}
        {compact ? null : input("imapUser", "IMAP user (login)")}
        {input("imapPass", compact ? "App password" : editing ? "IMAP password (empty keeps it)" : "IMAP password", "password")}
        {input("smtpHost", "SMTP host")}
        {input("smtpPort", "SMTP port")}
        {compact ? null : input("smtpUser", "SMTP user (default: IMAP user)")}
        {compact ? null : input("smtpPass", "SMTP password (default: IMAP password)", "password")}
        {compact ? null : input("fromAddress", "From address (default: the login, when it is an address)")}
        {input("displayName", "Your name (shown to recipients)")}
        {compact ? null : input("sentFolder", "Sent folder (default: the server's Sent)")}
      </div>
      <p className="muted">TLS is always on: IMAP over TLS, SMTP with implicit TLS on 465 or STARTTLS otherwise.</p>
      <div className="row">
        <button type="button" className="primary" data-action="save-account" onClick={() => void save()}>
          {editing ? "Save changes" : "Save account"}
        </button>
        <button type="button" data-action="test-connection" onClick={() => void test()}>
          Test connection
        </button>
      </div>
      {status && (
        <p className="mail-editor-status" role="status">
          {status}
        </p>
      )}
    </div>
  );
}

export function CacheSettings() {
  const [cfg, setCfg] = useState<MailCacheConfig>(cacheConfig);
  const [mem, setMem] = useState(memoryStats);
  useEffect(() => {
    const t = setInterval(() => setMem(memoryStats()), 1000);
    return () => clearInterval(t);
  }, []);
  const slider = (key: keyof MailCacheConfig, label: string, min: number, max: number) => (
    <label>
      {label}: {cfg[key]}
      <input
        type="range"
        min={min}
        max={max}
        value={cfg[key]}
        onChange={(e) => {
          setCacheConfig(key, Number(e.target.value));
          setCfg(cacheConfig());
        }}
      />
    </label>
  );
  const share = mem.capBytes ? mem.bytes / mem.capBytes : 0;
  return (
    <section className="mail-cache">
      <h3>Cache</h3>
      {slider("memoryMb", "Memory cap (MB)", 1, 500)}
      {slider("diskMb", "Disk cap (MB)", 10, 2000)}
      {slider("maxThreads", "Max threads per folder", 50, 5000)}
      <div className="bar" style={{ background: "#eee", height: 6, borderRadius: 3 }}>
        <div style={{ width: `${Math.min(100, share * 100)}%`, height: 6, borderRadius: 3, background: share > 0.9 ? "var(--warn, #d97706)" : "var(--accent, #3b6fd8)" }} />
      </div>
      <p className="muted">
        in use: {(mem.bytes / 1_048_576).toFixed(1)} MB · {mem.entries} message{mem.entries === 1 ? "" : "s"}
      </p>
      <button
        type="button"
        onClick={() =>
          void clearDiskCache().then(() => {
            clearMemoryCache();
            setMem(memoryStats());
            toast("Email cache cleared.", 2500);
          })
        }
      >
        Clear email cache (memory + disk)
      </button>
    </section>
  );
}
