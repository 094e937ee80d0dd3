import { afterEach, describe, expect, it, vi } from "vitest";
import { installScriptedShell, type ScriptedShell } from "../test/scriptedShell";
import { migrateAiSettings } from "./settings";

describe("AI settings migrations", () => {
  afterEach(() => localStorage.clear());

  it.each<[string, number, Record<string, unknown>, Record<string, unknown>, string[]]>([
    ["below 6 resets the hub fields", 5, { provider: "openai", zanuTextConnector: "x" }, { provider: "zanu", zanuTextConnector: "bedrock-claude", zanuVoiceConnector: "moonshine" }, []],
    ["below 7 empties the token (nothing to move)", 6, { zanuToken: "old-token" }, { zanuAuthMode: "key" }, []],
    ["below 11 then 13 ends at the local backend", 10, { voiceTranscribeBackend: "cloud" }, { voiceTranscribeBackend: "local" }, []],
    ["below 13 renames ollama and drops its fields", 12, { provider: "ollama", ollamaUrl: "u", ollamaModel: "m", localVoiceModel: "v" }, { provider: "zanu" }, []],
    ["below 14 keeps the token aside as the static key", 13, { zanuToken: "hub-key-1234" }, { zanuAuthMode: "key" }, ["ai:zanu-key"]],
    ["below 16 drops zanuTextModel", 15, { zanuTextModel: "m", zanuApiKey: "" }, {}, []],
    [
      "below 17 moves every secret out",
      16,
      { apiKeys: { anthropic: "sk-ant-abcd", openai: " ", gemini: "gm-9876" }, zanuToken: "tok-5555", zanuAuthMode: "key", zanuApiKey: "", voiceToken: "v-0001" },
      { secretHints: { "ai:anthropic": { present: true, last4: "abcd" }, "ai:gemini": { present: true, last4: "9876" }, "ai:zanu-key": { present: true, last4: "5555" }, "ai:voice": { present: true, last4: "0001" } } },
      ["ai:anthropic", "ai:gemini", "ai:zanu-key", "ai:voice"],
    ],
    ["an OAuth sign-in token is not kept as a key", 16, { zanuToken: "oauth-tok", zanuAuthMode: "oauth", zanuApiKey: "" }, { secretHints: {} }, []],
  ])("%s", (_name, from, stored, expected, moved) => {
    const { state, secrets } = migrateAiSettings(stored, from);
    expect(state).toMatchObject(expected);
    for (const k of ["apiKeys", "zanuToken", "zanuApiKey", "voiceToken", "zanuTextModel", "ollamaUrl", "ollamaModel", "localVoiceModel"]) expect(state, k).not.toHaveProperty(k);
    expect(secrets.map(([a]) => a)).toEqual(moved);
  });

  it("below 15 clears a stored token equal to a purged cache value, and removes the caches", () => {
    localStorage.setItem("halm-zanu-token-cache-v2", JSON.stringify({ token: "cached-tok" }));
    localStorage.setItem("halm-zanu-token-cache", "other-tok");
    const { secrets } = migrateAiSettings({ zanuToken: "cached-tok", zanuApiKey: "cached-tok", zanuAuthMode: "key" }, 14);
    expect(secrets).toEqual([]);
    expect(localStorage.getItem("halm-zanu-token-cache-v2")).toBeNull();
    expect(localStorage.getItem("halm-zanu-token-cache")).toBeNull();
  });
});

describe("AI secrets at start-up", () => {
  let shell: ScriptedShell;
  afterEach(() => {
    shell?.remove();
    localStorage.clear();
    delete (window as unknown as Record<string, unknown>)["__halmStore_halm-ai-settings"];
    vi.resetModules();
  });

  async function freshSettings() {
    delete (window as unknown as Record<string, unknown>)["__halmStore_halm-ai-settings"];
    vi.resetModules();
    return import("./settings");
  }

  it("moves an old record's keys into the credential store and strips them from page storage", async () => {
    const vault = new Map<string, string>();
    shell = installScriptedShell({
      credential_put: (a) => (vault.set(a.accountKey as string, a.secret as string), { status: "ok", value: null }),
      credential_get: (a) => ({ status: "ok", value: vault.get(a.accountKey as string) ?? null }),
    });
    localStorage.setItem(
      "halm-ai-settings",
      JSON.stringify({ version: 16, state: { apiKeys: { openai: "sk-open-1234" }, zanuToken: "hubkey-5678", zanuAuthMode: "key", zanuApiKey: "hubkey-5678" } }),
    );
    const s = await freshSettings();
    const stored = localStorage.getItem("halm-ai-settings")!;
    expect(stored).not.toContain("sk-open-1234");
    expect(stored).not.toContain("hubkey-5678");
    expect(JSON.parse(stored).version).toBe(17);
    await s.loadAiSecrets();
    expect(Object.fromEntries(vault)).toEqual({ "ai:openai": "sk-open-1234", "ai:zanu-key": "hubkey-5678" });
    expect(s.aiSettings().apiKeys.openai).toBe("sk-open-1234");
    expect(s.aiSettings().zanuToken).toBe("hubkey-5678");
    expect(s.aiSettings().secretHints["ai:openai"]).toEqual({ present: true, last4: "1234" });

    // A later start reads the keys back from the store alone.
    const again = await freshSettings();
    await again.loadAiSecrets();
    expect(again.aiSettings().apiKeys.openai).toBe("sk-open-1234");
    expect(localStorage.getItem("halm-ai-settings")).not.toContain("sk-open");
  });

  it("a refused put keeps the key for the session and says why", async () => {
    shell = installScriptedShell({ credential_put: () => ({ status: "failed", kind: "locked", detail: "collection locked" }) });
    const s = await freshSettings();
    const { useToast } = await import("../core/toast");
    await s.setApiKey("anthropic", "sk-ant-zzzz");
    expect(s.aiSettings().apiKeys.anthropic).toBe("sk-ant-zzzz");
    expect(localStorage.getItem("halm-ai-settings")).not.toContain("sk-ant-zzzz");
    expect(useToast.getState().message).toContain("is locked");
  });
});
