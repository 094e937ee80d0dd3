import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useToast } from "../core/toast";
import { mountEachTest } from "../test/mount";
import { installFakeShell, settle, type FakeShell } from "../test/fakeShell";
import { addMailAccount, credentialKey, hydrateMailAccounts, useMailAccounts } from "./accounts";
import { _resetMailAccountsForTests } from "./accounts.test-support";
import { AccountEditor, EmailAccountsList } from "./Settings";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const m = mountEachTest();
const vault = new Map<string, string>();
let shell: FakeShell;

beforeEach(async () => {
  localStorage.clear();
  vault.clear();
  _resetMailAccountsForTests();
  useToast.setState({ message: "", visible: false });
  shell = installFakeShell({
    read_secret_file: () => "",
    write_secret_file: () => null,
    credential_put: (a) => (vault.set(a.accountKey as string, a.secret as string), { status: "ok", value: null }),
    credential_get: (a) => ({ status: "ok", value: vault.get(a.accountKey as string) ?? null }),
  });
  await hydrateMailAccounts();
});
afterEach(() => shell.remove());

const q = (sel: string) => m.host.querySelector<HTMLElement>(sel);
const type = (field: string, text: string) => {
  const el = q(`.mail-add [data-field=${field}]`) as HTMLInputElement;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, text);
  el.dispatchEvent(new Event("input", { bubbles: true }));
};

describe("adding a mailbox", () => {
  it("IMAP / app password asks one email and one password, which SMTP shares", async () => {
    act(() => m.root.render(<EmailAccountsList />));
    act(() => q("[data-add=imap]")!.click());
    const fields = [...m.host.querySelectorAll(".mail-add [data-field]")].map((f) => f.getAttribute("data-field"));
    expect(fields).toEqual(["imapUser", "label", "imapHost", "imapPort", "imapPass", "smtpHost", "smtpPort", "displayName"]);
    act(() => {
      type("imapUser", "ann@example.com");
      type("imapHost", "imap.example.com");
      type("smtpHost", "smtp.example.com");
    });
    await act(async () => q(".mail-add [data-action=save-account]")!.click());
    expect(q(".mail-add .mail-editor-status")?.textContent).toBe("IMAP password is needed.");
    act(() => type("imapPass", "abcd efgh ijkl mnop"));
    await act(async () => {
      q(".mail-add [data-action=save-account]")!.click();
      await settle();
    });
    const a = useMailAccounts.getState().accounts[0]!;
    expect(a).toMatchObject({ imapUser: "ann@example.com", smtpUser: "ann@example.com", imapPort: 993, smtpPort: 587, label: "ann@example.com" });
    expect(useMailAccounts.getState().activeAccountId).toBe(a.id);
    expect(vault.get(credentialKey(a.id, "imap"))).toBe("abcdefghijklmnop");
    // The form closes once saved; the new mailbox is listed.
    expect(q(".mail-add [data-field]")).toBeNull();
    expect(q(`[data-account="${a.id}"]`)?.textContent).toContain("ann@example.com");
  });

  it("Google connects in one tap and says so when it cannot", async () => {
    act(() => m.root.render(<EmailAccountsList />));
    await act(async () => {
      q("[data-add=google]")!.click();
      await settle();
    });
    expect(useToast.getState().message).toMatch(/^Couldn't connect Google: /);
  });
});

describe("Accounts & Email", () => {
  it("lists an account once, and its Edit fills the editor beside the list", async () => {
    await addMailAccount({ imapHost: "imap.example.com", imapUser: "ann", imapPass: "pw", smtpHost: "smtp.example.com", fromAddress: "ann@example.com", displayName: "Ann" });
    let editing: Parameters<typeof AccountEditor>[0]["editing"] = null;
    const draw = () => m.root.render(
      <>
        <EmailAccountsList onEdit={(a) => ((editing = a), draw())} />
        <AccountEditor editing={editing} onDone={() => undefined} />
      </>,
    );
    act(draw);
    expect(m.host.textContent!.match(/imap\.example\.com/g)?.length).toBe(1);
    act(() => q("[data-action=edit-account]")!.click());
    expect((q(".mail-editor [data-field=fromAddress]") as HTMLInputElement).value).toBe("ann@example.com");
    expect((q(".mail-editor [data-field=displayName]") as HTMLInputElement).value).toBe("Ann");
  });
});
