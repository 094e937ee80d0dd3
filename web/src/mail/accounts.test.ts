import { describe, expect, it } from "vitest";
import { fileText, normalisePassword, parseFile, presetOf } from "./accounts";
import { splitAddresses, normaliseListing } from "./client";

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
