// The mail caches and the read order, with a stand-in shell answering the
// IMAP commands and the credential store.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { MailMessage } from "../commands/email";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { useNetworkModeStore } from "../net/posture";
import { addMailAccount, credentialKey, hydrateMailAccounts, useMailAccounts } from "./accounts";
import { _resetMailAccountsForTests } from "./accounts.test-support";
import { CACHE_CONFIG_KEY, clearDiskCache, clearMemoryCache, DB_NAME, diskGetMessage, diskPutMessage, memoryGet, memoryPut, memorySize, memoryStats, readThreadList, setCacheConfig, writeThreadList } from "./cache";
import { _closeCacheForTests } from "./cache.test-support";
import { fetchFolderPage, getMessage, noteUidValidity, prefetch } from "./client";
import { _resetClientForTests } from "./client.test-support";
import { clearSearch, loadMore, mailContacts, openFolder, serverSearch, useInbox, warmMailContacts } from "./inbox";
import { _resetInboxForTests } from "./inbox.test-support";

const msg = (uid: string, over: Partial<MailMessage & { uidValidity: number }> = {}) => ({
  id: uid,
  messageId: `<${uid}@example.com>`,
  threadId: uid,
  from: "Ann <ann@example.com>",
  to: ["me@example.com"],
  cc: [],
  date: "",
  subject: `S${uid}`,
  bodyHtml: "",
  bodyText: `body ${uid}`,
  attachments: [],
  uidValidity: 7,
  ...over,
});

let shell: FakeShell;
let server: Record<string, ReturnType<typeof msg>>;
let uidValidity = 7;
let failReads = false;
const vault = new Map<string, string>();

beforeEach(async () => {
  localStorage.clear();
  _closeCacheForTests();
  await new Promise<void>((r) => {
    const req = indexedDB.deleteDatabase(DB_NAME);
    req.onsuccess = req.onerror = req.onblocked = () => r();
  });
  _resetMailAccountsForTests();
  _resetClientForTests();
  vault.clear();
  server = {};
  uidValidity = 7;
  failReads = false;
  useNetworkModeStore.setState({ mode: "online" } as never);
  shell = installFakeShell({
    read_secret_file: () => "",
    write_secret_file: () => null,
    credential_put: (a) => (vault.set(a.accountKey as string, a.secret as string), { status: "ok", value: null }),
    credential_get: (a) => ({ status: "ok", value: vault.get(a.accountKey as string) ?? null }),
    credential_delete: (a) => (vault.delete(a.accountKey as string), { status: "ok", value: null }),
    imap_get_message: (a) => {
      if (failReads) throw "IMAP connect: refused";
      const m = server[a.uid as string];
      if (!m) throw "Message not found";
      return JSON.stringify({ ...m, uidValidity });
    },
    imap_fetch: () => JSON.stringify({ threads: [], total: 0, uidValidity }),
  });
  await hydrateMailAccounts();
  await addMailAccount({ imapHost: "127.0.0.1", imapUser: "me@example.com", imapPass: "hunter two", smtpHost: "127.0.0.1" });
});
afterEach(() => {
  shell.remove();
  _resetInboxForTests();
});

const imapCalls = () => shell.calls.filter((c) => c.cmd === "imap_get_message").length;
const acct = () => useMailAccounts.getState().accounts[0]!.id;

describe("memory cache", () => {
  it("evicts the oldest past the cap; raising never evicts, lowering evicts at the next insertion", () => {
    setCacheConfig("memoryMb", 1);
    const big = (n: string) => msg(n, { bodyText: "x".repeat(200_000) }); // about 400 KB each
    for (const k of ["a", "b"]) memoryPut(k, big(k));
    expect(memoryStats().entries).toBe(2);
    memoryGet("a"); // a is now the newest
    memoryPut("c", big("c"));
    expect([memoryGet("a"), memoryGet("b"), memoryGet("c")].map((m) => m?.id ?? null)).toEqual(["a", null, "c"]);
    setCacheConfig("memoryMb", 5);
    expect(memoryStats().entries).toBe(2);
    for (const k of ["d", "e", "f", "g"]) memoryPut(k, big(k));
    expect(memoryStats().entries).toBe(6);
    setCacheConfig("memoryMb", 1);
    expect(memoryStats().entries).toBe(6);
    memoryPut("h", msg("h"));
    expect(memoryStats().bytes).toBeLessThanOrEqual(1_048_576);
    expect(memoryGet("h")?.id).toBe("h");
  });
  it("sizes a message at twice its JSON text and keeps the caps floored at their minimum", () => {
    const m = msg("1");
    expect(memorySize(m)).toBe(JSON.stringify(m).length * 2);
    setCacheConfig("memoryMb", 0.4);
    setCacheConfig("maxThreads", 3.9);
    expect(JSON.parse(localStorage.getItem(CACHE_CONFIG_KEY)!)).toMatchObject({ memoryMb: 1, maxThreads: 50 });
  });
});

describe("disk cache", () => {
  it("evicts least recently used messages past the disk cap", async () => {
    setCacheConfig("diskMb", 10);
    const big = (n: string) => msg(n, { bodyText: "x".repeat(2 * 1024 * 1024) }); // 4 MiB on the disk count
    await diskPutMessage("acc", "INBOX", "1", big("1"));
    await new Promise((r) => setTimeout(r, 5));
    await diskPutMessage("acc", "INBOX", "2", big("2"));
    await new Promise((r) => setTimeout(r, 5));
    await diskGetMessage("acc", "INBOX", "1"); // refreshes 1
    await new Promise((r) => setTimeout(r, 5));
    await diskPutMessage("acc", "INBOX", "3", big("3"));
    expect([await diskGetMessage("acc", "INBOX", "1"), await diskGetMessage("acc", "INBOX", "2"), await diskGetMessage("acc", "INBOX", "3")].map((m) => m?.id ?? null)).toEqual(["1", null, "3"]);
  });
  it("keeps at most maxThreads threads per list, and clearing empties it", async () => {
    setCacheConfig("maxThreads", 50);
    const threads = Array.from({ length: 60 }, (_, i) => ({ id: String(i), subject: "", participants: [], lastDate: "", snippet: "", snippetTruncated: false, unread: false, labels: [], messageCount: 1 }));
    await writeThreadList("acc", "INBOX", threads, 7);
    expect((await readThreadList("acc", "INBOX"))?.threads.length).toBe(50);
    await clearDiskCache();
    expect(await readThreadList("acc", "INBOX")).toBeNull();
  });
  it("a list cached with markup in a snippet reads back as text", async () => {
    const t = { id: "4", subject: "", participants: [], lastDate: "", snippet: "<p>Look at this</p><img src=", snippetTruncated: true, unread: false, labels: [], messageCount: 1 };
    await writeThreadList("acc", "INBOX", [t], 7);
    expect((await readThreadList("acc", "INBOX"))?.threads).toEqual([{ ...t, snippet: "Look at this" }]);
  });
  it("an upgrade from version 3 clears messages and attachments and keeps the lists", async () => {
    _closeCacheForTests();
    await new Promise<void>((r) => {
      const req = indexedDB.deleteDatabase(DB_NAME);
      req.onsuccess = () => r();
    });
    await new Promise<void>((resolve) => {
      const req = indexedDB.open(DB_NAME, 3);
      req.onupgradeneeded = () => {
        const db = req.result;
        db.createObjectStore("threadLists", { keyPath: "key" }).put({ key: "acc::INBOX", accountId: "acc", folder: "INBOX", cachedAt: 1, threads: [{ id: "9" }] });
        db.createObjectStore("messages", { keyPath: "key" }).put({ key: "acc::INBOX::9", accountId: "acc", folder: "INBOX", uid: "9", lastUsed: 1, message: msg("9") });
        db.createObjectStore("attachments", { keyPath: "key" }).put({ key: "acc::INBOX::9::a", lastUsed: 1, size: 3 });
      };
      req.onsuccess = () => {
        req.result.close();
        resolve();
      };
    });
    expect((await readThreadList("acc", "INBOX"))?.threads).toEqual([{ id: "9" }]);
    expect(await diskGetMessage("acc", "INBOX", "9")).toBeNull();
  });
});

describe("the read order", () => {
  it("a memory hit under the folder's UIDVALIDITY answers without the network", async () => {
    await noteUidValidity(acct(), "INBOX", 7);
    server["5"] = msg("5");
    await getMessage("INBOX", "5");
    expect(imapCalls()).toBe(1);
    expect((await getMessage("INBOX", "5")).subject).toBe("S5");
    expect(imapCalls()).toBe(1);
  });
  it("a disk hit answers, refreshes lastUsed and fills memory", async () => {
    await noteUidValidity(acct(), "INBOX", 7);
    await diskPutMessage(acct(), "INBOX", "6", msg("6"));
    const before = Date.now();
    await new Promise((r) => setTimeout(r, 5));
    expect((await getMessage("INBOX", "6")).subject).toBe("S6");
    expect(imapCalls()).toBe(0);
    expect(memoryGet(`${acct()}::INBOX::6`)?.id).toBe("6");
    const row = await new Promise<{ lastUsed: number }>((resolve) => {
      const r = indexedDB.open(DB_NAME);
      r.onsuccess = () => {
        const g = r.result.transaction("messages").objectStore("messages").get(`${acct()}::INBOX::6`);
        g.onsuccess = () => {
          resolve(g.result);
          r.result.close();
        };
      };
    });
    expect(row.lastUsed).toBeGreaterThan(before);
  });
  it("a stub without messageId is answered only when the network fails", async () => {
    await noteUidValidity(acct(), "INBOX", 7);
    memoryPut(`${acct()}::INBOX::8`, msg("8", { messageId: "", subject: "stub" }));
    server["8"] = msg("8", { subject: "real" });
    expect((await getMessage("INBOX", "8")).subject).toBe("real");
    memoryPut(`${acct()}::INBOX::9`, msg("9", { messageId: "", subject: "stub" }));
    failReads = true;
    expect((await getMessage("INBOX", "9")).subject).toBe("stub");
    await expect(getMessage("INBOX", "10")).rejects.toThrow("refused");
  });
  it("a folder renumbered since the cache was filled: the cached list and bodies go, the new message is read", async () => {
    await noteUidValidity(acct(), "INBOX", 7);
    server["3"] = msg("3", { subject: "old body" });
    await getMessage("INBOX", "3");
    await writeThreadList(acct(), "INBOX", [], 7);
    uidValidity = 8;
    server["3"] = msg("3", { subject: "new body" });
    await fetchFolderPage("INBOX");
    expect(await readThreadList(acct(), "INBOX")).toBeNull();
    expect(memoryGet(`${acct()}::INBOX::3`)).toBeUndefined();
    expect((await getMessage("INBOX", "3")).subject).toBe("new body");
    // Offline with an old copy under another UIDVALIDITY: never answered as the fallback.
    memoryPut(`${acct()}::INBOX::4`, msg("4", { uidValidity: 7, subject: "stale" }));
    failReads = true;
    await expect(getMessage("INBOX", "4")).rejects.toThrow();
  });
  it("Offline refuses before any command", async () => {
    useNetworkModeStore.setState({ mode: "offline" } as never);
    await expect(fetchFolderPage("INBOX")).rejects.toThrow(/offline/);
    expect(shell.calls.some((c) => c.cmd.startsWith("imap_"))).toBe(false);
  });
  it("passes the password from the credential store, never the file", async () => {
    expect(vault.get(credentialKey(acct(), "imap"))).toBe("hunter two");
    await fetchFolderPage("INBOX");
    const call = shell.calls.find((c) => c.cmd === "imap_fetch")!;
    expect(call.args.pass).toBe("hunter two");
    const written = shell.calls.filter((c) => c.cmd === "write_secret_file").map((c) => String(c.args.contents ?? JSON.stringify(c.args)));
    expect(written.length).toBeGreaterThan(0);
    for (const w of written) expect(w).not.toContain("hunter");
  });
});

describe("opening a folder renumbered since its bodies were cached", () => {
  const thread = (id: string, subject: string) => ({ id, subject, participants: ["Ann <ann@example.com>"], lastDate: "", snippet: "", snippetTruncated: false, unread: false, labels: [], messageCount: 1 });
  it.each([
    // The same session saw UIDVALIDITY 7; UID 3 names another message now.
    ["later in the session", false, { "3": "new body" }],
    // A new session knows only the disk; UID 3 is gone from the server.
    ["in a new session", true, { "5": "new body" }],
  ])("%s: the old body never shows, not even before page 1", async (_name, newSession, now) => {
    await noteUidValidity(acct(), "INBOX", 7);
    server["3"] = msg("3", { subject: "old body" });
    await getMessage("INBOX", "3");
    await writeThreadList(acct(), "INBOX", [thread("3", "old")], 7);
    if (newSession) {
      _resetClientForTests();
      clearMemoryCache();
    }
    uidValidity = 8;
    server = Object.fromEntries(Object.entries(now).map(([uid, subject]) => [uid, msg(uid, { subject })]));
    shell.remove();
    const slowList = async () => {
      await new Promise((r) => setTimeout(r, 40));
      return JSON.stringify({ threads: Object.entries(now).map(([uid]) => thread(uid, "new")), total: 1, uidValidity });
    };
    shell = installFakeShell({
      credential_get: (a) => ({ status: "ok", value: vault.get(a.accountKey as string) ?? null }),
      imap_get_message: (a) => {
        const m = server[a.uid as string];
        if (!m) throw "Message not found";
        return JSON.stringify({ ...m, uidValidity });
      },
      imap_get_thread: () => "[]",
      imap_fetch: slowList,
    });
    const shown: string[] = [];
    const stop = useInbox.subscribe((s) => {
      if (s.message && shown.at(-1) !== s.message.subject) shown.push(s.message.subject);
    });
    await openFolder("INBOX");
    await new Promise((r) => setTimeout(r, 60));
    stop();
    expect(shown).toEqual(["new body"]);
  });
});

it("prefetch keeps at most 4 reads in flight and reads the first 20", async () => {
  let inFlight = 0;
  let most = 0;
  const seen: string[] = [];
  await prefetch("INBOX", Array.from({ length: 30 }, (_, i) => String(i)), async (_f, uid) => {
    inFlight++;
    most = Math.max(most, inFlight);
    seen.push(uid);
    await new Promise((r) => setTimeout(r, 2));
    inFlight--;
    if (uid === "3") throw new Error("ignored");
  });
  expect(most).toBe(4);
  expect(seen.length).toBe(20);
});

describe("address suggestions from cached mail", () => {
  it("take the people of the inbox kept on disk and of the messages in memory, once each, before the inbox opens", async () => {
    _resetInboxForTests();
    memoryPut("m1", msg("1", { from: "Bo Lee <bo@example.com>", to: ["me@example.com", "Cy <CY@example.com>"], cc: ["dee@example.com"] }));
    await writeThreadList(acct(), "INBOX", [
      { id: "t1", subject: "Hi", participants: ["Eve Park <eve@example.com>", "cy@example.com"], lastDate: "", snippet: "", snippetTruncated: false, unread: true, labels: [], messageCount: 1 },
    ] as never, 7);
    await warmMailContacts();
    const got = mailContacts();
    expect(got.map((c) => c.address.toLowerCase()).sort()).toEqual(["bo@example.com", "cy@example.com", "dee@example.com", "eve@example.com", "me@example.com"]);
    expect(got.find((c) => c.address === "eve@example.com")?.label).toBe("Eve Park");
  });
});

describe("a listing that answers after the list moved on", () => {
  const row = (id: string, subject: string) => ({ id, subject, participants: ["Ann <ann@example.com>"], lastDate: "", snippet: "", snippetTruncated: false, unread: false, labels: [], messageCount: 1 });
  const later = <T,>(v: T, ms = 30) => new Promise<T>((r) => setTimeout(() => r(v), ms));
  let slowPageOne = false;
  beforeEach(() => {
    _resetInboxForTests();
    shell.remove();
    shell = installFakeShell({
      credential_get: (a) => ({ status: "ok", value: vault.get(a.accountKey as string) ?? null }),
      imap_get_message: (a) => JSON.stringify({ ...msg(a.uid as string), uidValidity }),
      imap_get_thread: () => "[]",
      // INBOX has 120 threads; its later pages and its search answer slowly.
      imap_fetch: (a) => {
        const folder = a.folder as string;
        const offset = Number(a.offset ?? 0);
        if (folder !== "INBOX") return JSON.stringify({ threads: [row("r1", "Old 1")], total: 1, uidValidity });
        const page = Array.from({ length: 50 }, (_, i) => row(`i${offset + i}`, `Inbox ${offset + i}`));
        const answer = JSON.stringify({ threads: page, total: 120, uidValidity });
        return offset || slowPageOne ? later(answer, slowPageOne ? 60 : 30) : answer;
      },
      imap_search: () => later(JSON.stringify({ threads: [row("n1", "Needle in the haystack")], total: 1, uidValidity })),
    });
  });
  const subjects = () => useInbox.getState().threads.map((t) => t.subject);

  it("a folder's first page answering after a search started leaves the search's results", async () => {
    await openFolder("INBOX");
    slowPageOne = true;
    try {
      const refresh = openFolder("INBOX");
      await serverSearch("Needle");
      await refresh;
      expect(subjects()).toEqual(["Needle in the haystack"]);
      expect(useInbox.getState().serverSearch).toBe(true);
    } finally {
      slowPageOne = false;
    }
  });

  it.each([
    ["a server search, the folder changed", async () => {
      const search = serverSearch("Needle");
      await openFolder("Reset");
      return search;
    }, ["Old 1"]],
    ["a server search, the search cleared", async () => {
      const search = serverSearch("Needle");
      await clearSearch();
      return search;
    }, Array.from({ length: 50 }, (_, i) => `Inbox ${i}`)],
    ["the next page, the folder changed", async () => {
      const more = loadMore();
      await openFolder("Reset");
      return more;
    }, ["Old 1"]],
  ])("%s: the late answer is dropped", async (_name, act, want) => {
    await openFolder("INBOX");
    expect(useInbox.getState().hasMore).toBe(true);
    await act();
    await new Promise((r) => setTimeout(r, 50));
    expect(subjects()).toEqual(want);
    expect(useInbox.getState().serverSearch).toBe(false);
  });
});
