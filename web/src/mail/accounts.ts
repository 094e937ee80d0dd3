// The mail accounts: the accounts file (every field but the passwords), the
// passwords in the desktop's credential store, the active account (or the
// mailbox of a connected Google link), and the texts about the connection.

import { create } from "zustand";
import { credentialFailureText, deleteCredential, getCredential, putCredential, type CredentialFailureKind } from "../ai/credentials";
import { providerEndpoints } from "../ai/models";
import { GOOGLE_MAIL_SCOPE, googleLinkState, hasScope, listAccounts, type OAuthAccount } from "../connections";
import { DURABLE } from "../core/storage/registry";
import { toast } from "../core/toast";
import { DURABLE_REASON_TEXT, readDurableFile, writeDurableFile } from "../services/durable";
import { testSeams } from "../core/testSeams";

export interface MailAccount {
  id: string;
  label: string;
  imapHost: string;
  imapPort: number;
  imapUser: string;
  /** Empty in the store and the file: the password lives in the credential store. */
  imapPass: string;
  smtpHost: string;
  smtpPort: number;
  smtpUser: string;
  smtpPass: string;
  /** Kept for the file's shape; the core always speaks TLS. */
  useTls: boolean;
  authMode: "password" | "oauth";
  oauthAccountId?: string;
  /** The From address; empty: the login, when it is an address. */
  fromAddress: string;
  /** The name recipients see beside the From address; may be empty. */
  displayName: string;
  /** The folder sent mail is filed in; empty: the one the server marks as Sent. */
  sentFolder: string;
}

interface AccountState {
  accounts: MailAccount[];
  activeAccountId: string;
  hydrated: boolean;
}

export const useMailAccounts = create<AccountState>()(() => ({ accounts: [], activeAccountId: "", hydrated: false }));

// ---- passwords

/** The credential-store key of an account's IMAP or SMTP password. */
export const credentialKey = (id: string, which: "imap" | "smtp") => `mail:${id}:${which}`;

/** Passwords the credential store refused: kept until the program quits, never written anywhere. */
const sessionPasswords = new Map<string, string>();
let refusedNoticeShown = false;

function refusedNotice(kind: CredentialFailureKind): void {
  if (refusedNoticeShown) return;
  refusedNoticeShown = true;
  const { reason, advice } = credentialFailureText(kind);
  toast(`Your mail password is kept for this session only — ${reason}, so nothing was saved to disk. ${advice}`, 12000, { important: true });
}

async function storePassword(key: string, secret: string): Promise<boolean> {
  const r = await putCredential(key, secret);
  if (r.status === "ok") {
    sessionPasswords.delete(key);
    return true;
  }
  sessionPasswords.set(key, secret);
  refusedNotice(r.kind);
  return false;
}

async function readPassword(key: string): Promise<string> {
  const held = sessionPasswords.get(key);
  if (held !== undefined) return held;
  const r = await getCredential(key);
  return r.status === "ok" ? (r.value ?? "") : "";
}

/** The account with its passwords, read from the store at call time. */
export async function withPasswords(a: MailAccount): Promise<MailAccount> {
  if (a.authMode === "oauth") return a;
  const imapPass = await readPassword(credentialKey(a.id, "imap"));
  const smtpOwn = await readPassword(credentialKey(a.id, "smtp"));
  return { ...a, imapPass, smtpPass: smtpOwn || imapPass };
}

/**
 * An app password pasted as four blank-separated groups of four letters loses
 * the blanks; any other password is kept exactly as typed.
 */
export function normalisePassword(p: string): string {
  return /^\s*[a-z]{4}(?:\s+[a-z]{4}){3}\s*$/i.test(p) ? p.replace(/\s+/g, "") : p;
}

// ---- the file

const str = (v: unknown, d = "") => (typeof v === "string" ? v : d);
const port = (v: unknown, d: number) => (typeof v === "number" && Number.isInteger(v) && v > 0 && v < 65536 ? v : d);

function accountOf(o: Record<string, unknown>): MailAccount | null {
  const id = str(o.id);
  if (!id) return null;
  const imapUser = str(o.imapUser);
  const a: MailAccount = {
    id,
    label: str(o.label) || imapUser,
    imapHost: str(o.imapHost),
    imapPort: port(o.imapPort, 993),
    imapUser,
    imapPass: "",
    smtpHost: str(o.smtpHost),
    smtpPort: port(o.smtpPort, 587),
    smtpUser: str(o.smtpUser) || imapUser,
    smtpPass: "",
    useTls: o.useTls !== false,
    authMode: o.authMode === "oauth" ? "oauth" : "password",
    fromAddress: str(o.fromAddress),
    displayName: str(o.displayName),
    sentFolder: str(o.sentFolder),
  };
  if (typeof o.oauthAccountId === "string") a.oauthAccountId = o.oauthAccountId;
  return a;
}

/** The file's text: every field but the passwords. */
export function fileText(accounts: readonly MailAccount[], activeAccountId: string): string {
  const stripped = accounts.map((a) => {
    const { imapPass: _i, smtpPass: _s, ...rest } = a;
    return rest;
  });
  return JSON.stringify({ accounts: stripped, activeAccountId }, null, 2);
}

/** Reads the file's text: missing, empty, not JSON or without an accounts list is no accounts. */
export function parseFile(text: string | null): { accounts: MailAccount[]; activeAccountId: string; legacy: Map<string, { imap: string; smtp: string }> } {
  const legacy = new Map<string, { imap: string; smtp: string }>();
  let v: unknown = null;
  try {
    v = text ? JSON.parse(text) : null;
  } catch {
    v = null;
  }
  const o = (v && typeof v === "object" ? v : {}) as { accounts?: unknown; activeAccountId?: unknown };
  const list = Array.isArray(o.accounts) ? o.accounts : [];
  const accounts: MailAccount[] = [];
  for (const raw of list) {
    if (!raw || typeof raw !== "object") continue;
    const a = accountOf(raw as Record<string, unknown>);
    if (!a) continue;
    accounts.push(a);
    const r = raw as Record<string, unknown>;
    const imap = str(r.imapPass);
    const smtp = str(r.smtpPass);
    if (imap || smtp) legacy.set(a.id, { imap, smtp });
  }
  return { accounts, activeAccountId: str(o.activeAccountId), legacy };
}

async function writeFile(): Promise<boolean> {
  const s = useMailAccounts.getState();
  const r = await writeDurableFile(DURABLE.emailAccounts, fileText(s.accounts, s.activeAccountId));
  if (r.ok) return true;
  toast(`Couldn’t save the email account credentials — ${DURABLE_REASON_TEXT[r.reason]}.`, 8000, { important: true });
  return false;
}

/** Moves passwords found in an old file into the credential store; true when every one reads back. */
async function movePasswords(legacy: Map<string, { imap: string; smtp: string }>): Promise<boolean> {
  let all = true;
  for (const [id, p] of legacy) {
    const pairs: Array<[string, string]> = [[credentialKey(id, "imap"), p.imap]];
    if (p.smtp && p.smtp !== p.imap) pairs.push([credentialKey(id, "smtp"), p.smtp]);
    for (const [key, secret] of pairs) {
      if (!secret) continue;
      if (!(await storePassword(key, secret))) {
        all = false;
        continue;
      }
      const back = await getCredential(key);
      if (back.status !== "ok" || back.value !== secret) all = false;
    }
  }
  return all;
}

let hydrating: Promise<void> | null = null;

/** Reads the accounts file once; a second call shares the first read. */
export function hydrateMailAccounts(): Promise<void> {
  if (hydrating) return hydrating;
  hydrating = (async () => {
    const r = await readDurableFile(DURABLE.emailAccounts);
    const parsed = parseFile(r.ok ? r.contents : null);
    useMailAccounts.setState({ accounts: parsed.accounts, activeAccountId: parsed.activeAccountId, hydrated: true });
    // The file is rewritten without the passwords only once the store holds them.
    if (parsed.legacy.size && (await movePasswords(parsed.legacy))) await writeFile();
  })();
  return hydrating;
}

// ---- changes

export interface AccountInput {
  label?: string;
  imapHost: string;
  imapPort?: number;
  imapUser: string;
  imapPass?: string;
  smtpHost: string;
  smtpPort?: number;
  smtpUser?: string;
  smtpPass?: string;
  fromAddress?: string;
  displayName?: string;
  sentFolder?: string;
}

const looksLikeAddress = (s: string) => /^[^\s@<>]+@[^\s@<>]+$/.test(s.trim());

/** The address mail is sent from: the account's own, else its IMAP or SMTP login when that is an address, else empty. */
export function fromAddressOf(a: MailAccount): string {
  for (const v of [a.fromAddress, a.imapUser, a.smtpUser]) if (looksLikeAddress(v ?? "")) return v.trim();
  return "";
}

const newId = () => `acct-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 7)}`;

async function savePasswords(id: string, imap: string, smtp: string): Promise<void> {
  if (imap) await storePassword(credentialKey(id, "imap"), imap);
  if (smtp && smtp !== imap) await storePassword(credentialKey(id, "smtp"), smtp);
  else if (imap) {
    sessionPasswords.delete(credentialKey(id, "smtp"));
    await deleteCredential(credentialKey(id, "smtp"));
  }
}

/** Adds an account; it becomes active when none was. Answers its id. */
export async function addMailAccount(input: AccountInput, opts: { makeActive?: boolean } = {}): Promise<string> {
  if (!input.imapHost.trim() || !input.imapUser.trim()) throw new Error("An IMAP host and user are needed.");
  const imapUser = input.imapUser.trim();
  const a: MailAccount = {
    id: newId(),
    label: input.label?.trim() || imapUser,
    imapHost: input.imapHost.trim(),
    imapPort: port(input.imapPort, 993),
    imapUser,
    imapPass: "",
    smtpHost: input.smtpHost.trim(),
    smtpPort: port(input.smtpPort, 587),
    smtpUser: input.smtpUser?.trim() || imapUser,
    smtpPass: "",
    useTls: true,
    authMode: "password",
    fromAddress: input.fromAddress?.trim() ?? "",
    displayName: input.displayName?.trim() ?? "",
    sentFolder: input.sentFolder?.trim() ?? "",
  };
  const imapPass = normalisePassword(input.imapPass ?? "");
  await savePasswords(a.id, imapPass, normalisePassword(input.smtpPass ?? "") || imapPass);
  useMailAccounts.setState((s) => ({
    accounts: [...s.accounts, a],
    activeAccountId: opts.makeActive || !s.activeAccountId ? a.id : s.activeAccountId,
  }));
  await writeFile();
  return a.id;
}

/** Changes an account; an empty password keeps the stored one. */
export async function updateMailAccount(id: string, patch: Partial<AccountInput> & { active?: boolean }): Promise<void> {
  const s = useMailAccounts.getState();
  const old = s.accounts.find((a) => a.id === id);
  if (!old) throw new Error(`No email account ${id}.`);
  const { active, imapPass, smtpPass, ...fields } = patch;
  const next: MailAccount = { ...old };
  for (const [k, v] of Object.entries(fields)) {
    if (v === undefined) continue;
    (next as unknown as Record<string, unknown>)[k] = typeof v === "string" ? v.trim() : v;
  }
  next.imapPort = port(next.imapPort, 993);
  next.smtpPort = port(next.smtpPort, 587);
  if (!next.label) next.label = next.imapUser;
  if (!next.smtpUser) next.smtpUser = next.imapUser;
  const imap = normalisePassword(imapPass ?? "");
  const smtp = normalisePassword(smtpPass ?? "");
  if (imap || smtp) {
    const current = await withPasswords(old);
    await savePasswords(id, imap || current.imapPass, smtp || (imap ? imap : current.smtpPass));
  }
  useMailAccounts.setState((st) => ({
    accounts: st.accounts.map((a) => (a.id === id ? next : a)),
    activeAccountId: active ? id : st.activeAccountId,
  }));
  await writeFile();
}

export async function setActiveMailAccount(id: string): Promise<void> {
  useMailAccounts.setState({ activeAccountId: id });
  await writeFile();
}

/** What else goes with an account when it is removed (its cached mail); the cache hands it in. */
let onRemoved: (id: string) => Promise<void> = async () => {};
export function setAccountRemovalHook(f: (id: string) => Promise<void>): void {
  onRemoved = f;
}

/** Removes an account with its credential entries and cached mail; the first remaining one becomes active. */
export async function removeMailAccount(id: string): Promise<void> {
  useMailAccounts.setState((s) => {
    const accounts = s.accounts.filter((a) => a.id !== id);
    return { accounts, activeAccountId: s.activeAccountId === id ? (accounts[0]?.id ?? "") : s.activeAccountId };
  });
  for (const which of ["imap", "smtp"] as const) {
    sessionPasswords.delete(credentialKey(id, which));
    await deleteCredential(credentialKey(id, which));
  }
  await onRemoved(id).catch(() => {});
  await writeFile();
}

// ---- the active account and the connection texts

function hostPort(text: string, fallback: number): { host: string; port: number } {
  const i = text.lastIndexOf(":");
  const n = i > 0 ? Number(text.slice(i + 1)) : NaN;
  return Number.isInteger(n) && n > 0 ? { host: text.slice(0, i), port: n } : { host: text, port: fallback };
}

const isGmail = (a: OAuthAccount) => a.providerId === "google-gmail";

/** The mailbox of a connected Google link, as an account. */
export function googleMailAccount(o: OAuthAccount): MailAccount {
  const imap = hostPort(providerEndpoints.gmailImap, 993);
  const smtp = hostPort(providerEndpoints.gmailSmtp, 465);
  const user = o.identifier ?? "";
  return {
    id: o.id,
    label: o.displayName || user,
    imapHost: imap.host,
    imapPort: imap.port,
    imapUser: user,
    imapPass: "",
    smtpHost: smtp.host,
    smtpPort: smtp.port,
    smtpUser: user,
    smtpPass: "",
    useTls: true,
    authMode: "oauth",
    oauthAccountId: o.id,
    fromAddress: user,
    displayName: o.displayName && o.displayName !== user ? o.displayName : "",
    sentFolder: "",
  };
}

/** The active account, else the first, else the mailbox of a connected Google link. */
export function activeMailAccount(): MailAccount | null {
  const s = useMailAccounts.getState();
  const own = s.accounts.find((a) => a.id === s.activeAccountId) ?? s.accounts[0];
  if (own) return own;
  const g = listAccounts().find((a) => isGmail(a) && a.status === "connected" && a.identifier);
  return g ? googleMailAccount(g) : null;
}

/** Whether the OAuth account holds Google's full mail-access scope. */
export const hasMailScope = (o: OAuthAccount) => hasScope(o.tokens.scopes ?? "", GOOGLE_MAIL_SCOPE);

export function noMailAccountText(): string {
  if (googleLinkState("mail") === "needs-reconnect")
    return "Gmail needs reconnecting — its Google sign-in expired or lost the mail scope. Only the user can do that: Reconnect Google in Settings → Accounts & Email (the email canvas shows the same button). A run cannot reconnect; stop and tell them";
  return "no active email account — add one in Settings → Email Accounts";
}

export function mailConnectionState(): "connected" | "none" | "loading" {
  const s = useMailAccounts.getState();
  if (s.accounts.length || googleLinkState("mail") === "connected") return "connected";
  return s.hydrated ? "none" : "loading";
}

/** The user's own addresses: the accounts' users and the connected Google links, lower-cased. */
export function ownMailAddresses(): string[] {
  const out = new Set<string>();
  for (const a of useMailAccounts.getState().accounts) for (const u of [a.fromAddress, a.smtpUser, a.imapUser]) if (u?.includes("@")) out.add(u.trim().toLowerCase());
  for (const o of listAccounts()) if (isGmail(o) && o.status === "connected" && o.identifier?.includes("@")) out.add(o.identifier.trim().toLowerCase());
  return [...out];
}

/** The provider presets of the account editor. */
export const PRESETS = {
  gmail: { label: "Gmail", imapHost: "imap.gmail.com", smtpHost: "smtp.gmail.com", domains: ["gmail"] },
  icloud: { label: "iCloud", imapHost: "imap.mail.me.com", smtpHost: "smtp.mail.me.com", domains: ["icloud", "me.com"] },
  fastmail: { label: "Fastmail", imapHost: "imap.fastmail.com", smtpHost: "smtp.fastmail.com", domains: ["fastmail"] },
  custom: { label: "Custom", imapHost: "", smtpHost: "", domains: [] as string[] },
} as const;
export type PresetId = keyof typeof PRESETS;

/** The preset an existing account's IMAP host names, else custom. */
export function presetOf(imapHost: string): PresetId {
  const h = imapHost.toLowerCase();
  for (const id of ["gmail", "icloud", "fastmail"] as const) if (PRESETS[id].domains.some((d) => h.includes(d))) return id;
  return "custom";
}

function _resetMailAccountsForTests(): void {
  useMailAccounts.setState({ accounts: [], activeAccountId: "", hydrated: false });
  sessionPasswords.clear();
  refusedNoticeShown = false;
  hydrating = null;
}

// What tests may reset or replace here; they take it from ./accounts.test-support.
declare global {
  interface HalmTestSeams {
    "mail/accounts": { _resetMailAccountsForTests: typeof _resetMailAccountsForTests };
  }
}
testSeams("mail/accounts", { _resetMailAccountsForTests });
