import { afterEach, describe, expect, it } from "vitest";
import { useAiSettings } from "../ai/settings";
import { useToast } from "../core/toast";
import { useNetworkModeStore } from "../net/posture";
import { installScriptedShell, type ScriptedShell } from "../test/scriptedShell";
import { zanuLocalToolTable } from "./localTools";

const MODELS = {
  models: [
    { name: "qwen3:8b", backend: "llm", kind: "llm", installed: true, active: true, size: 5e9 },
    { name: "whisper-small", backend: "asr", kind: "asr", installed: true, active: false, size: 4.8e8 },
    { name: "moonshine-base", backend: "asr", kind: "asr", installed: false, active: false, installable: true, size: 1.2e8 },
  ],
  asr_runtime_present: true,
  llm_runtime_present: true,
};

let sh: ScriptedShell | null = null;
function daemon(): ScriptedShell {
  sh = installScriptedShell({
    zanu_get: (a) => (String(a.url).endsWith("/admin/models") ? JSON.stringify(MODELS) : Promise.reject("HTTP 404: none")),
    zanu_local_admin_post: (a) => JSON.stringify({ id: "j1", model: JSON.parse(String(a.body)).model, backend: "llm", state: "queued" }),
    zanu_local_admin_delete: () => "{}",
    hf_model_search: () => JSON.stringify([{ id: "org/tiny", downloads: 12 }]),
  });
  return sh;
}
afterEach(() => {
  sh?.remove();
  sh = null;
  useNetworkModeStore.setState({ mode: "online" });
});

const tool = (name: string) => zanuLocalToolTable().find((t) => t.def.name === `agent_tools_zanu_local_${name}`)!;
const writes = (s: ScriptedShell) => s.calls.filter((c) => c.cmd === "zanu_local_admin_post" || c.cmd === "zanu_local_admin_delete");

describe("the agent's local-model tools change nothing without the user's click", () => {
  it.each([
    ["model_install", { model: "hf.co/org/tiny" }, "Install"],
    ["model_remove", { model: "whisper-small" }, "Remove"],
  ])("%s only asks; the click does it", async (name, input, label) => {
    const s = daemon();
    const out = JSON.parse(await tool(name).dispatch(input));
    expect(out.asked).toBe(true);
    expect(writes(s)).toEqual([]);
    const action = useToast.getState().action!;
    expect(action.label).toBe(label);
    action.onClick();
    await new Promise((r) => setTimeout(r, 0));
    expect(writes(s)).toHaveLength(1);
  });

  it.each([
    ["model_remove", { model: "qwen3:8b" }, "qwen3:8b is the active model — activate another one first"],
    ["model_remove", { model: "moonshine-base" }, "moonshine-base is not installed"],
    ["model_install", { model: "whisper-huge", backend: "asr" }, 'voice models install only from the daemon\'s own catalog; "whisper-huge" is not in it'],
    ["model_use", { model: "qwen3:8b", role: "chef" }, "role must be one of routing, intelligent, image, voice, embedding"],
  ])("%s refuses %j", async (name, input, error) => {
    daemon();
    expect(JSON.parse(await tool(name).dispatch(input))).toEqual({ error });
  });

  it("switches a role's model only on the click", async () => {
    daemon();
    useAiSettings.setState((s) => ({ activeModels: { ...s.activeModels, voice: "" } }));
    await tool("model_use").dispatch({ model: "whisper-small", role: "voice" });
    expect(useAiSettings.getState().activeModels.voice).toBe("");
    useToast.getState().action!.onClick();
    expect(useAiSettings.getState().activeModels.voice).toBe("zanu-local:whisper-small");
  });

  it("does not search the public registry offline", async () => {
    const s = daemon();
    useNetworkModeStore.setState({ mode: "offline" });
    const out = JSON.parse(await tool("model_search").dispatch({ query: "tiny" }));
    expect(out.registry).toBe("the public model registry is not searched in the current network mode");
    expect(s.calls.some((c) => c.cmd === "hf_model_search")).toBe(false);
    useNetworkModeStore.setState({ mode: "online" });
    const online = JSON.parse(await tool("model_search").dispatch({ query: "tiny" }));
    expect(online.registry).toEqual([{ model: "hf.co/org/tiny", downloads: 12 }]);
  });

  it("names what this daemon does not report", async () => {
    daemon();
    expect(JSON.parse(await tool("telemetry").dispatch({}))).toEqual({
      reported: false,
      note: "this Zanu Local version does not report telemetry (HTTP 404)",
    });
  });
});
