import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DiscoveredModel } from "../ai/active";
import { autoPick, refreshedText } from "../ai/roles";
import { AI_DEFAULTS, useAiSettings } from "../ai/settings";
import { useToast } from "../core/toast";
import { useNetworkModeStore } from "../net/posture";
import { installScriptedShell, type ScriptedShell } from "../test/scriptedShell";
import { AiModelsSettings, testProvider } from "./AiModels";
import { useDaemonInstall } from "../connections";

const m = (providerId: DiscoveredModel["providerId"], id: string, source: DiscoveredModel["source"], caps: DiscoveredModel["capabilities"], extra: Partial<DiscoveredModel> = {}): DiscoveredModel => ({
  id,
  label: id,
  capabilities: caps,
  source,
  providerId,
  key: `${providerId}:${id}`,
  ...extra,
});

describe("the automatic pick of each role", () => {
  const models = [
    m("anthropic", "opus", "cloud", ["text"], { contextWindow: 1_000_000, pricing: { input: 15 } }),
    m("anthropic", "sonnet", "cloud", ["text"], { contextWindow: 1_000_000, pricing: { input: 3 } }),
    m("openai", "mini", "cloud", ["text"], { contextWindow: 128_000, pricing: { input: 0.15 } }),
    m("zanu-local", "qwen", "local", ["text"]),
    m("zanu", "claude", "hub", ["text"]),
    m("openai", "dalle", "cloud", ["image"], { pricing: { perImage: 0.04 } }),
    m("gemini", "imagen", "cloud", ["image"], { pricing: { perImage: 0.03 } }),
    m("zanu-local", "whisper", "local", ["audio"]),
    m("zanu", "moonshine", "hub", ["audio"]),
    m("zanu", "hub-embed", "hub", ["embedding"]),
    m("zanu-local", "bge", "local", ["embedding"]),
  ];
  it.each([
    ["routing", "zanu:claude"],
    ["intelligent", "anthropic:opus"],
    ["image", "gemini:imagen"],
    ["voice", "zanu:moonshine"],
    ["embedding", "zanu-local:bge"],
  ] as const)("%s → %s", (role, key) => {
    expect(autoPick(role, models)?.key).toBe(key);
  });
  it("routing without a hub or local model takes the cheapest, then the smaller context", () => {
    const cloud = [m("openai", "x", "cloud", ["text"], { pricing: { input: 1 }, contextWindow: 200 }) as DiscoveredModel, m("gemini", "y", "cloud", ["text"], { pricing: { input: 1 }, contextWindow: 100 }) as DiscoveredModel];
    expect(autoPick("routing", cloud)?.id).toBe("y");
    expect(autoPick("image", cloud)).toBeNull();
  });
  it.each([
    [1000, "just now"],
    [30_000, "30s ago"],
    [5 * 60_000, "5m ago"],
  ])("refreshed %d ms ago reads %s", (ago, text) => {
    expect(refreshedText(0, ago)).toBe(text);
  });
});

describe("the Test button", () => {
  let shell: ScriptedShell;
  beforeEach(() => useAiSettings.setState({ ...AI_DEFAULTS, zanuHubUrl: "https://hub.example", zanuToken: "tok", apiKeys: {} }));
  afterEach(() => {
    shell?.remove();
    useNetworkModeStore.setState({ mode: "online" });
  });

  it.each<[string, () => void, string, number]>([
    ["the hub answers its catalogue", () => {}, "Zanu Hub: connected — 2 model(s)", 2500],
    ["offline", () => useNetworkModeStore.setState({ mode: "offline" }), "Zanu Hub: paused by network mode — click the mode pill (top-right) to go Online.", 4000],
    ["switched off", () => useAiSettings.setState({ providerEnabled: { zanu: false } }), "Zanu Hub: Adapter not configured", 4000],
  ])("%s", async (_n, arrange, text, ms) => {
    shell = installScriptedShell({ zanu_get: () => JSON.stringify([{ id: "a" }, { id: "b" }]) });
    arrange();
    expect(await testProvider({ id: "zanu", label: "Zanu Hub" })).toEqual({ text, ms });
    if (_n !== "the hub answers its catalogue") expect(shell.calls).toEqual([]);
  });

  it("reports an empty catalogue", async () => {
    shell = installScriptedShell({ zanu_get: () => "[]" });
    expect((await testProvider({ id: "zanu", label: "Zanu Hub" })).text).toBe("Zanu Hub: No models returned");
  });
});

describe("the AI Models section", () => {
  let root: Root;
  let host: HTMLElement;
  beforeEach(() => {
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  it("lists the providers in order with the separator, and the key field shows only the last four characters", async () => {
    useAiSettings.setState({ ...AI_DEFAULTS, secretHints: { "ai:openai": { present: true, last4: "9zyx" } }, apiKeys: { openai: "sk-secret-9zyx" } });
    await act(async () => root.render(<AiModelsSettings />));
    const names = Array.from(host.querySelectorAll(".ai-provider strong")).map((e) => e.textContent);
    expect(names).toEqual(["Zanu Hub", "Zanu (local)", "Anthropic", "OpenAI", "Google"]);
    expect(host.querySelector(".ai-separator")?.nextElementSibling?.getAttribute("data-provider")).toBe("anthropic");
    const key = host.querySelector<HTMLInputElement>('input[aria-label="OpenAI API key"]')!;
    expect([key.type, key.placeholder, key.value]).toEqual(["password", "•••• 9zyx", ""]);
    expect(host.innerHTML).not.toContain("sk-secret");
    const anthropicSwitch = host.querySelector<HTMLInputElement>('input[aria-label="Anthropic on"]')!;
    expect(anthropicSwitch.disabled).toBe(true);
    expect(anthropicSwitch.closest("label")?.getAttribute("title")).toBe("Add credentials first");
    expect(host.textContent).toContain("API keys are stored locally and sent only to the provider you configured them for.");
  });

  it("Test shows its text as a notice", async () => {
    const shell = installScriptedShell({ zanu_get: () => JSON.stringify([{ id: "bedrock-claude" }]) });
    try {
      useAiSettings.setState({ ...AI_DEFAULTS, zanuHubUrl: "https://hub.example", zanuToken: "tok" });
      await act(async () => root.render(<AiModelsSettings />));
      const test = host.querySelector('[data-provider="zanu"]')!.querySelectorAll("button");
      await act(async () => {
        Array.from(test).find((b) => b.textContent === "Test")!.click();
        await new Promise((r) => setTimeout(r, 10));
      });
      expect(useToast.getState().message).toBe("Zanu Hub: connected — 1 model(s)");
      expect(host.querySelector('[data-provider="zanu"] [data-test-result]')?.textContent).toBe("Zanu Hub: connected — 1 model(s)");
    } finally {
      shell.remove();
    }
  });

  it("says a local daemon that was never installed is not installed, offers the install, and leaves it switched off", async () => {
    const shell = installScriptedShell({
      zanu_get: () => {
        throw "error sending request: Connection refused (os error 111)";
      },
      zanu_local_installed: () => ({ installed: false, version: null, bundled_payload: true }),
    });
    try {
      useDaemonInstall.setState({ installed: null, version: null });
      useAiSettings.setState({ ...AI_DEFAULTS });
      await act(async () => root.render(<AiModelsSettings />));
      await act(async () => new Promise((r) => setTimeout(r, 20)));
      expect(host.textContent).not.toContain("Local Zanu unreachable");
      expect(host.querySelector("[data-zanu-absent]")?.textContent).toContain("Zanu Local is not installed on this machine.");
      expect(Array.from(host.querySelectorAll("[data-zanu-absent] button")).map((b) => b.textContent)).toEqual(["Install Zanu Local"]);
      const local = host.querySelector<HTMLInputElement>('input[aria-label="Zanu (local) on"]')!;
      expect([local.checked, local.disabled]).toEqual([false, true]);
    } finally {
      shell.remove();
      useDaemonInstall.setState({ installed: null, version: null });
    }
  });
});

describe("the mode pill", () => {
  it("cycles the posture, names it for screen readers and says what changed", async () => {
    const { TopBar } = await import("../shell/TopBar");
    const shell = installScriptedShell({ set_network_mode: () => null });
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    try {
      vi.spyOn(console, "debug").mockImplementation(() => {});
      useNetworkModeStore.setState({ mode: "online" });
      await act(async () => root.render(<TopBar />));
      const pill = () => host.querySelector<HTMLButtonElement>(".mode-pill")!;
      expect(pill().getAttribute("aria-label")).toBe("Network mode: Online. Click to change.");
      expect(pill().title).toBe("Back online — remote models, web, and sync enabled.\nClick to switch (→ Local models).");
      await act(async () => pill().click());
      expect(pill().textContent).toBe("Local models");
      expect(useToast.getState().message).toBe("Local models only — LLM traffic stays on-device; web and sync still work.");
      await act(async () => pill().click());
      await act(async () => pill().click());
      expect(useNetworkModeStore.getState().mode).toBe("online");
      expect(shell.calls.filter((c) => c.cmd === "set_network_mode").map((c) => c.args.mode)).toEqual(["llm-local", "offline", "online"]);
    } finally {
      act(() => root.unmount());
      host.remove();
      shell.remove();
    }
  });
});
