// The mailbox of a connected Google link: XOAUTH2 with a fresh token, or the
// reconnect text when the link lacks the mail scope.
import { afterEach, beforeEach, expect, it } from "vitest";
import { byId, useOAuthAccounts, type OAuthAccount } from "../connections";
import { _resetAccountsForTests } from "../connections/accounts.test-support";
import { replaceProviderEndpoints } from "../ai/models";
import { useNetworkModeStore } from "../net/posture";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { activeMailAccount, hydrateMailAccounts, noMailAccountText } from "./accounts";
import { _resetMailAccountsForTests } from "./accounts.test-support";
import { fetchFolderPage } from "./client";

let shell: FakeShell;
const gmail = (scopes: string): OAuthAccount => ({
  id: "google-gmail:me@gmail.example",
  providerId: "google-gmail",
  displayName: "Me",
  identifier: "me@gmail.example",
  tokens: { accessToken: "at-fresh", refreshToken: "rt", expiresAt: Date.now() + 3_600_000, scopes, raw: {} },
  status: "connected",
  connectedAt: 1,
});

beforeEach(async () => {
  localStorage.clear();
  _resetAccountsForTests();
  _resetMailAccountsForTests();
  useNetworkModeStore.setState({ mode: "online" } as never);
  replaceProviderEndpoints({ gmailImap: "127.0.0.1:1993", gmailSmtp: "127.0.0.1:1465" });
  shell = installFakeShell({ read_secret_file: () => "", imap_fetch: () => JSON.stringify({ threads: [], total: 0, uidValidity: 1 }) });
  await hydrateMailAccounts();
});
afterEach(() => {
  shell.remove();
  replaceProviderEndpoints({ gmailImap: "imap.gmail.com:993", gmailSmtp: "smtp.gmail.com:465" });
});

it("lists through XOAUTH2 with the link's token on the endpoint table's host", async () => {
  useOAuthAccounts.setState({ accounts: [gmail("https://mail.google.com/ email")] });
  expect(activeMailAccount()).toMatchObject({ authMode: "oauth", imapHost: "127.0.0.1", imapPort: 1993, smtpPort: 1465, imapUser: "me@gmail.example" });
  await fetchFolderPage("INBOX");
  expect(shell.calls.find((c) => c.cmd === "imap_fetch")?.args).toMatchObject({ host: "127.0.0.1", port: 1993, user: "me@gmail.example", pass: "", authType: "xoauth2", accessToken: "at-fresh" });
});

it("without the mail scope every command fails with the reconnect text and the link shows as errored", async () => {
  useOAuthAccounts.setState({ accounts: [gmail("email")] });
  await expect(fetchFolderPage("INBOX")).rejects.toThrow(/^reconnect: Gmail connection lacks the IMAP scope .*Settings → Accounts\.$/);
  expect(shell.calls.some((c) => c.cmd === "imap_fetch")).toBe(false);
  expect(byId("google-gmail:me@gmail.example")?.status).toBe("error");
  expect(noMailAccountText()).toMatch(/^Gmail needs reconnecting/);
});
