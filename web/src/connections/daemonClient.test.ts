import { afterEach, describe, expect, it } from "vitest";
import { lastHealth } from "../net/health";
import { useAiSettings } from "../ai/settings";
import { installScriptedShell, type ScriptedShell } from "../test/scriptedShell";
import { fetchZanuTelemetry } from "./localAdmin";
import { installRecommendedModel, mcpConfigLine, probeLocalDaemon } from "./probes";
import { _resetProbesForTests } from "./probes.test-support";
import { openSignInWindow } from "./signInWindow";

let sh: ScriptedShell | null = null;
afterEach(() => {
  sh?.remove();
  sh = null;
  _resetProbesForTests();
});

const model = (name: string, o: Record<string, unknown> = {}) => ({ name, backend: "asr", kind: "asr", installed: false, active: false, installable: true, size: 1, ...o });

function daemon(models: object[], extra: Record<string, unknown> = {}) {
  const installs: unknown[] = [];
  sh = installScriptedShell({
    zanu_local_installed: () => ({ installed: true, version: "1", bundled_payload: "not-needed" }),
    zanu_get: (a) => {
      if (String(a.url).endsWith("/admin/models")) return JSON.stringify({ models, asr_runtime_present: true, llm_runtime_present: true, ...extra });
      throw "HTTP 404: not here";
    },
    zanu_local_admin_post: (a) => {
      installs.push(JSON.parse(String(a.body)));
      return "{}";
    },
  });
  return installs;
}

describe("the daemon's answers", () => {
  it.each([
    ["not JSON", "<html>", { kind: "unreachable", message: "the telemetry endpoint returned something that is not JSON" }],
    ["a list", "[1,2]", { kind: "unreachable", message: "the telemetry endpoint did not return an object" }],
    ["an object", '{"v":1}', { kind: "ok", telemetry: { v: 1 } }],
  ])("telemetry answering %s", async (_n, body, result) => {
    sh = installScriptedShell({ zanu_get: () => body });
    expect(await fetchZanuTelemetry()).toEqual(result);
  });

  it.each([
    ["HTTP 501: nope", { kind: "unsupported", status: 501 }],
    ["HTTP 500: broken", { kind: "unreachable", message: "HTTP 500: broken" }],
  ])("telemetry failing with %s", async (text, result) => {
    sh = installScriptedShell({ zanu_get: () => Promise.reject(text) });
    expect(await fetchZanuTelemetry()).toEqual(result);
  });
});

describe("a daemon configured on another host", () => {
  afterEach(() => useAiSettings.setState({ zanuLocalUrl: "" }));
  it("is not asked for its telemetry: it is not on this machine", async () => {
    const asked: string[] = [];
    sh = installScriptedShell({ zanu_get: (a) => (asked.push(String(a.url)), '{"v":1}') });
    useAiSettings.setState({ zanuLocalUrl: "http://models.example:11435" });
    expect(await fetchZanuTelemetry()).toEqual({ kind: "unreachable", message: "the configured daemon is not on this machine" });
    expect(asked).toEqual([]);
    useAiSettings.setState({ zanuLocalUrl: "http://127.0.0.1:11435" });
    expect(await fetchZanuTelemetry()).toEqual({ kind: "ok", telemetry: { v: 1 } });
  });
});

describe("installing the recommended model of a kind", () => {
  it.each([
    ["some recommended: the largest of those", [model("a", { size: 9 }), model("b", { size: 3, recommended: true }), model("c", { size: 5, recommended: true })], "c"],
    ["all recommended: the largest", [model("a", { size: 9, recommended: true }), model("b", { size: 3, recommended: true })], "a"],
    ["none recommended: the largest", [model("a", { size: 2 }), model("b", { size: 3 })], "b"],
    ["not installable is left out", [model("a", { size: 9, installable: false }), model("b", { size: 3 })], "b"],
  ])("%s", async (_n, models, pick) => {
    const installs = daemon(models);
    expect(await installRecommendedModel("voice")).toBe(pick);
    expect(installs).toEqual([{ backend: "asr", model: pick }]);
  });

  it("says when the daemon offers none", async () => {
    daemon([model("qwen", { backend: "llm", kind: "llm" })]);
    await expect(installRecommendedModel("voice")).rejects.toThrow("The daemon offers no voice model to install.");
  });
});

describe("the local daemon probe", () => {
  it.each([
    ["a live voice model", [model("w", { installed: true, active: true, size: 480_000_000 })], {}, "zanu-local-asr", "ok", "w · 480 MB, on-device"],
    ["an installed, inactive one", [model("w", { installed: true })], {}, "zanu-local-asr", "failed", "w is installed but not active"],
    ["no voice model", [], {}, "zanu-local-asr", "failed", "no voice model is installed"],
    ["no speech runtime", [], { asr_runtime_present: false }, "zanu-local-asr", "skipped", "this machine has no speech runtime"],
    ["an embedding model named like one", [{ name: "bge-small", backend: "llm", installed: true, active: false, size: 2_500_000_000 }], {}, "zanu-local-embed", "ok", "bge-small · 2.5 GB, on-device"],
    ["a chat model only", [{ name: "qwen3:8b", backend: "llm", kind: "llm", installed: true, active: true, size: 1 }], {}, "zanu-local-embed", "failed", "no embedding model is installed"],
  ])("records %s", async (_n, models, extra, key, outcome, detail) => {
    daemon(models, extra);
    await probeLocalDaemon();
    expect(lastHealth(key)).toMatchObject({ outcome, detail });
  });
});

describe("the MCP configuration line", () => {
  it("holds the port and the bearer", async () => {
    sh = installScriptedShell({ mcp_bridge_token: () => "tok-123", mcp_bridge_status: () => ({ running: true, port: 9900 }) });
    expect(await mcpConfigLine()).toBe('claude mcp add --transport http halm-render http://127.0.0.1:9900/mcp --header "Authorization: Bearer tok-123"');
  });

  it("needs a minted token", async () => {
    sh = installScriptedShell({ mcp_bridge_token: () => null, mcp_bridge_status: () => ({ running: true, port: 9900 }) });
    await expect(mcpConfigLine()).rejects.toThrow("No bridge token has been minted yet — enable the MCP server in Settings → Memory first.");
  });
});

describe("sign-in windows of the browser pane", () => {
  it("opens with the host of the sign-in address and reloads once when the window is done", async () => {
    sh = installScriptedShell({ auth_popout_open: () => null });
    let reloads = 0;
    await openSignInWindow("tab-7", "https://accounts.example.com/o/signin?x=1", () => reloads++);
    expect(sh.calls).toEqual([{ cmd: "auth_popout_open", args: { tabId: "tab-7", authUrl: "https://accounts.example.com/o/signin?x=1", originDomain: "accounts.example.com" } }]);
    await Promise.resolve();
    sh.emit("auth-popout-complete:tab-7", null);
    sh.emit("auth-popout-complete:tab-7", null);
    sh.emit("auth-popout-complete:tab-8", null);
    expect(reloads).toBe(1);
  });
});
