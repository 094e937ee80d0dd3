import { beforeEach, describe, expect, it } from "vitest";
import { loadConfig, getRawToml } from "./config";
import { _resetConfigForTests } from "./config.test-support";
import { createPersistedStore } from "./persisted";
import { DURABLE, KEYS, STORAGE_REGISTRY } from "./registry";
import { registryEntry } from "./registry.test-support";

describe("the storage registry", () => {
  it("names every key with the product prefix and no duplicates", () => {
    const keys = STORAGE_REGISTRY.map((e) => e.key);
    expect(new Set(keys).size).toBe(keys.length);
    for (const k of keys) expect(k === "email-accounts.json" || k === "integrations.json" || /^halm[-:.]/.test(k)).toBe(true);
  });
  it("knows every key the page's own code names", () => {
    for (const v of Object.values(KEYS)) {
      const key = typeof v === "function" ? (v as (s: string) => string)("x1") : v;
      expect(registryEntry(key), key).toBeDefined();
    }
    for (const d of [DURABLE.journal, DURABLE.trash("abc"), DURABLE.emailAccounts, DURABLE.integrations, DURABLE.zanuBearer]) {
      const e = registryEntry(d.file);
      expect(e?.place, d.file).toBe("durable");
      expect(e?.webKey?.replace("<id>", "abc") ?? null, d.file).toBe(d.webKey);
    }
  });
  it("says where each secret is kept instead of page storage", () => {
    const noted = STORAGE_REGISTRY.filter((e) => e.note).map((e) => [e.key, e.note]);
    expect(noted).toEqual([
      [
        "halm-ai-settings",
        "keys and tokens (accounts ai:<provider>, ai:zanu-key, ai:voice): the secret stays in the desktop's credential store (credential_* commands)",
      ],
      ["halm-zanu-bearer-cache", "listed as a marker only: nothing writes it; the bearer lives in the halm-zanu-bearer durable file"],
      ["halm.oauth.accounts.v1", "refresh tokens: the secret stays in the desktop's credential store (credential_* commands)"],
      ["halm-mcp-servers", "bearer and basic secrets (accounts mcpsrv:<id>): the secret stays in the desktop's credential store (credential_* commands)"],
      ["halm-mcp-oauth", "refresh tokens (accounts mcp:<id>): the secret stays in the desktop's credential store (credential_* commands)"],
      ["email-accounts.json", 'passwords: in the credential store ("mail:<id>:imap", "mail:<id>:smtp"), never in this file; the other fields: kept only in the application data folder through the secret-file commands (no web form)'],
      ["integrations.json", "API tokens (accounts conn:<service>): the secret stays in the desktop's credential store (credential_* commands)"],
      ["halm-zanu-bearer", "the bearer: kept only in the application data folder through the secret-file commands (no web form)"],
    ]);
    for (const k of ["email-accounts.json", "integrations.json", "halm-zanu-bearer"]) expect(registryEntry(k)?.webKey, k).toBeNull();
  });
  it("keeps versioned stores and IndexedDB databases with their versions", () => {
    expect(registryEntry("halm-ai-settings")?.store?.version).toBe(17);
    expect(registryEntry("halm:audit")?.idb).toEqual({ version: 1, stores: ["entries"] });
    expect(registryEntry("halm-packs-123")?.place).toBe("local");
  });
});

describe("persisted stores", () => {
  beforeEach(() => localStorage.clear());
  it("migrates an older stored version, or falls back to defaults without a migration", () => {
    localStorage.setItem("halm-test-a", JSON.stringify({ state: { n: 1 }, version: 1 }));
    localStorage.setItem("halm-test-b", JSON.stringify({ state: { n: 1 }, version: 1 }));
    const a = createPersistedStore({ name: "halm-test-a", version: 2, defaults: { n: 0, m: 5 }, migrate: (s) => ({ n: (s as { n: number }).n + 10 }) });
    const b = createPersistedStore({ name: "halm-test-b", version: 2, defaults: { n: 0, m: 5 } });
    expect(a.getState()).toEqual({ n: 11, m: 5 });
    expect(b.getState()).toEqual({ n: 0, m: 5 });
    a.setState({ m: 6 });
    expect(JSON.parse(localStorage.getItem("halm-test-a")!)).toEqual({ state: { n: 11, m: 6 }, version: 2 });
    expect(createPersistedStore({ name: "halm-test-a", version: 2, defaults: { n: 0, m: 0 } })).toBe(a);
  });
});

describe("the defaults file", () => {
  it("reads as empty text when the fetch fails", async () => {
    _resetConfigForTests();
    const orig = globalThis.fetch;
    globalThis.fetch = () => Promise.reject(new TypeError("Failed to fetch"));
    try {
      await loadConfig();
      expect(getRawToml()).toBe("");
    } finally {
      globalThis.fetch = orig;
    }
  });
});
