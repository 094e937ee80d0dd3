import { describe, expect, it } from "vitest";
import { fileText, fromAddressOf, normalisePassword, parseFile, presetOf, type MailAccount } from "./accounts";
import { buildSendArgs, sendFailureText, splitAddresses, normaliseListing } from "./client";
import { editorInput } from "./Settings";

describe("passwords", () => {
  it.each<[string, string]>([
    ["abcd efgh ijkl mnop", "abcdefghijklmnop"],
    ["  abcd  efgh ijkl mnop ", "abcdefghijklmnop"],
    ["correct horse battery staple", "correct horse battery staple"],
    ["pass word", "pass word"],
    ["abcd efgh ijkl mnop qrst", "abcd efgh ijkl mnop qrst"],
    ["ab1d efgh ijkl mnop", "ab1d efgh ijkl mnop"],
  ])("%j is kept as %j", (typed, stored) => expect(normalisePassword(typed)).toBe(stored));
});

describe("the accounts file", () => {
  it.each<[string, string | null]>([
    ["missing", null],
    ["empty", ""],
    ["not JSON", "{oops"],
    ["accounts not a list", '{"accounts": {"a": 1}}'],
  ])("%s reads as no accounts", (_n, text) => expect(parseFile(text).accounts).toEqual([]));
  it("finds passwords of an old file and never writes them", () => {
    const old = JSON.stringify({ accounts: [{ id: "a1", imapHost: "h", imapUser: "u@x", imapPass: "secret", smtpHost: "s", smtpPass: "other" }], activeAccountId: "a1" });
    const p = parseFile(old);
    expect(p.legacy.get("a1")).toEqual({ imap: "secret", smtp: "other" });
    expect(p.accounts[0]).toMatchObject({ imapPort: 993, smtpPort: 587, smtpUser: "u@x", label: "u@x", useTls: true, authMode: "password" });
    const text = fileText(p.accounts, p.activeAccountId);
    expect(text).not.toMatch(/secret|other|Pass/);
    expect(text.split("\n")[1]).toBe('  "accounts": [');
  });
  it.each<[string, string]>([
    ["imap.gmail.com", "gmail"],
    ["imap.mail.me.com", "icloud"],
    ["mail.icloud.com", "icloud"],
    ["imap.fastmail.com", "fastmail"],
    ["127.0.0.1", "custom"],
  ])("host %s selects the %s preset", (h, p) => expect(presetOf(h)).toBe(p));
});

describe("addresses and listings", () => {
  it.each<[unknown, string[]]>([
    ["a@x.com, b@x.com; c@x.com\nd@x.com", ["a@x.com", "b@x.com", "c@x.com", "d@x.com"]],
    [["a@x.com", ["b@x.com, a@x.com"]], ["a@x.com", "b@x.com"]],
    [" , ;", []],
    [42, []],
  ])("%j", (v, list) => {
    expect(splitAddresses(v)).toEqual({ list, text: list.join(", ") });
  });
  it("a bare list has its length as total and no loss", () => {
    expect(normaliseListing([{ id: "1" }, { id: "2" }])).toEqual({ threads: [{ id: "1" }, { id: "2" }], total: 2, loss: [] });
    expect(normaliseListing({ threads: [], total: 9, uidValidity: 4 })).toEqual({ threads: [], total: 9, loss: [], uidValidity: 4 });
  });
});

describe("the address mail is sent from", () => {
  const account = (over: Partial<MailAccount>): MailAccount => ({
    ...parseFile(JSON.stringify({ accounts: [{ id: "a1", imapHost: "imap.x", imapUser: "ann", smtpHost: "smtp.x" }] })).accounts[0]!,
    ...over,
  });
  it.each<[string, Partial<MailAccount>, string]>([
    ["its own From address", { imapUser: "ann", fromAddress: "ann@example.com" }, "ann@example.com"],
    ["the login when it is an address", { imapUser: "ann@example.com" }, "ann@example.com"],
    ["the SMTP login when only it is an address", { imapUser: "ann", smtpUser: "ann@example.com" }, "ann@example.com"],
    ["nothing from a bare login", { imapUser: "ann", smtpUser: "ann" }, ""],
  ])("is %s", (_n, over, want) => expect(fromAddressOf(account(over))).toBe(want));

  it("keeps the account's From, name and Sent folder in the file", () => {
    const a = account({ fromAddress: "ann@example.com", displayName: "Ann Müller", sentFolder: "Gesendet" });
    expect(parseFile(fileText([a], "a1")).accounts[0]).toMatchObject({ fromAddress: "ann@example.com", displayName: "Ann Müller", sentFolder: "Gesendet" });
  });

  it("refuses to send from a bare login before any server is asked, saying what to set", async () => {
    await expect(buildSendArgs(account({}), { to: "b@x.com", subject: "s", bodyText: "t" })).rejects.toThrow(
      "No From address: the login “ann” is not an email address. Set the From address of this account in Settings → Accounts & Email.",
    );
  });

  it.each<[string, string]>([
    ["SMTP send: authentication failed: 535 5.7.8 no", "SMTP send: authentication failed: 535 5.7.8 no — check the SMTP user and password in Settings → Accounts & Email."],
    ["SMTP send: connect: Connection refused", "SMTP send: connect: Connection refused — check the SMTP host and port in Settings → Accounts & Email."],
    [
      "SMTP send: the server does not offer STARTTLS; nothing was sent",
      "SMTP send: the server does not offer STARTTLS; nothing was sent — this SMTP server cannot take a secure login: check the SMTP host and port (465 or 587) in Settings → Accounts & Email.",
    ],
    ["SMTP send: RCPT TO refused: 550 no such user", "SMTP send: RCPT TO refused: 550 no such user — the server refused the message or a recipient: check the addresses."],
    ["Invalid to 'bob': Missing domain or user", "Invalid to 'bob': Missing domain or user"],
  ])("a failed send says what to fix: %s", (error, shown) => expect(sendFailureText(error)).toBe(shown));

  it.each<[string, Record<string, string>, string | null]>([
    ["a login that is an address", { imapUser: "ann@example.com" }, null],
    ["a bare login with a From address", { imapUser: "ann", fromAddress: "ann@example.com" }, null],
    ["a bare login alone", { imapUser: "ann" }, "From address"],
    ["a From that is no address", { imapUser: "ann", fromAddress: "ann" }, "A From address like name@example.com"],
  ])("the editor saves %s", (_n, over, missing) => {
    const f = { label: "", imapHost: "imap.x", imapPort: "993", imapUser: "", imapPass: "pw", smtpHost: "smtp.x", smtpPort: "587", smtpUser: "", smtpPass: "", fromAddress: "", displayName: " Ann ", sentFolder: "", ...over };
    const r = editorInput(f, false);
    if (missing) expect(r).toEqual({ ok: false, missing });
    else expect(r).toMatchObject({ ok: true, input: { fromAddress: "ann@example.com", displayName: "Ann" } });
  });
});
