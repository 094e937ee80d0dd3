/// <reference types="node" />
// Publishing and installing agents through the real core against the fake
// hub: bundles with bytes that are not UTF-8 come back byte for byte, a 401
// is retried once, a 403 says what to do, and a failed bundle upload or
// download keeps what did land.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { act, createElement } from "react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { mountEachTest } from "../test/mount";
import AgentsCanvas from "./AgentsCanvas";
import { startFakes, type Fakes } from "../../test/fakes";
import { agentReadFileBytes } from "../commands/agent";
import { botFolderPath } from "../commands/agent.test-support";
import { AI_DEFAULTS, useAiSettings } from "../ai/settings";
import { setOAuthTokenSource } from "../ai/hub";
import { registerToolTable } from "../agent/tools/registry";
import { useNetworkModeStore } from "../net/posture";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { attachAgentCorpus } from "./corpus";
import { hubAgentId } from "./bots";
import { agentById, createAgent } from "./store";
import { resetAgentStoreForTests } from "./store.test-support";
import { agentToolTable } from "./tools";
import { AGENT_TOOL_NAMES as T } from "./tools.test-support";
import {
  installAgentFromZanu,
  METADATA_MARKER,
  planPublish,
  publishPlanned,
  reviewManifest,
  reviewZanuAgent,
  STRIPPED_CORPUS,
  STRIPPED_MCP,
  zanuDeleteAgent,
  zanuGetAgent,
  zanuListAgents,
  zanuPutAgent,
  type ZanuManifest,
} from "./zanuAgents";

let shell: ConsoleShell;
let fakes: Fakes;

beforeAll(async () => {
  fakes = await startFakes({ hub: {} });
  shell = await installConsoleShell();
  registerToolTable("agent", agentToolTable);
}, 30000);
afterAll(async () => {
  await shell?.remove();
  await fakes?.stop();
});
beforeEach(() => {
  resetAgentStoreForTests();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  useAiSettings.setState({ ...AI_DEFAULTS, zanuHubUrl: fakes.urls.hub!, zanuToken: "hub-token", zanuTextConnector: "bedrock-claude" });
});
afterEach(() => {
  fakes.reset();
  useNetworkModeStore.setState({ mode: "online" });
  vi.restoreAllMocks();
});

const agentRequests = () => fakes.hub.log().filter((r) => r.path.startsWith("/v1/agents"));
const ALL_HIGH_BYTES = Buffer.from(Array.from({ length: 128 }, (_, i) => 0x80 + i));

function corpusFolder(name: string): string {
  const dir = join(shell.dataDir, name);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "raw.txt"), ALL_HIGH_BYTES);
  writeFileSync(join(dir, "notes.md"), "# Notes\nTide tables.\n");
  return dir;
}

describe("publishing and installing through the fake hub", () => {
  it("a bundle holding bytes 0x80–0xFF goes up and comes back byte for byte into the installed bot's folder", async () => {
    const a = createAgent({ name: "Tide Watcher", instructions: "Answer tide questions from my files and email me a summary.", mode: "chat", toolGrants: [T.query, "agent_tools_gone_both"] });
    await attachAgentCorpus(a.id, { mode: "owned", source: corpusFolder("tides") });

    const plan = await planPublish(a.id);
    expect(plan.bundle?.corpusFiles).toBe(2);
    const out = await publishPlanned(plan);
    const id = hubAgentId("Tide Watcher", a.id);
    expect(out).toEqual({ id, bundleBytes: plan.bundle!.bundleBytes });
    expect(fakes.hubState!.bundles.get(id)).toEqual(Buffer.from(plan.bundle!.bundleB64, "base64"));
    const upload = agentRequests().find((r) => r.path === `/v1/agents/${id}/bundle`)!;
    expect([upload.method, upload.headers["x-halm-body-b64"], upload.headers["content-type"], upload.headers.authorization]).toEqual(["PUT", "true", "application/gzip", "Bearer hub-token"]);

    const m = fakes.hubState!.agents.get(id) as unknown as ZanuManifest;
    expect(m).toMatchObject({
      id,
      display_name: "Tide Watcher",
      llm: { connector: "bedrock-claude" },
      tools: { allowed: [] },
      limits: { max_iterations: 20, timeout_seconds: 120, max_tool_calls_per_step: 3 },
      prompt: { system: a.instructions },
      expose_mcp: false,
    });
    expect(m.description).toBe(
      `Halm-published bot. Local instructions: "Answer tide questions from my files and email me a summary."\n\n${METADATA_MARKER}` +
        `{"mode":"chat","corpus":{"mode":"owned"},"toolbox":["${T.query}","agent_tools_gone_both"]} -->`,
    );

    const review = await reviewZanuAgent(id);
    expect(review).toEqual({
      hubId: id,
      name: "Tide Watcher",
      instructions: a.instructions,
      mode: "chat",
      requestedTools: [T.query],
      unavailableTools: ["agent_tools_gone_both"],
      stripped: [STRIPPED_CORPUS],
    });
    const installed = await installAgentFromZanu(review, [T.query, "agent_tools_gone_both", "agent_tools_not_offered_both"]);
    expect(installed.bundle).toBe("installed");
    const b = agentById(installed.agent.id)!;
    // Someone else's agent: only the offered tools picked, no act grants even though it says "email me", never system, no corpus binding.
    expect([b.origin, b.toolGrants, b.grants, b.system, b.corpus, b.exposeMcp]).toEqual(["imported", [T.query], [], false, undefined, undefined]);
    const folder = await botFolderPath(b.id);
    expect(Buffer.from(await agentReadFileBytes(`${folder}/corpus/raw.txt`))).toEqual(ALL_HIGH_BYTES);
    const download = agentRequests().find((r) => r.method === "GET" && r.path === `/v1/agents/${id}/bundle`)!;
    expect(download.headers["x-halm-response-b64"]).toBe("true");
  }, 60000);

  it("a 401 is retried once with the token read again; a second 401 fails", async () => {
    const m = { id: "solo-0000", display_name: "Solo" } as ZanuManifest;
    fakes.hubState!.unauthorizedOnce = true;
    await zanuPutAgent(m);
    expect(agentRequests().map((r) => r.method)).toEqual(["PUT", "PUT"]);
    expect(fakes.hubState!.agents.has("solo-0000")).toBe(true);
    fakes.hub.script({ method: "GET", path: "/v1/agents/solo-0000", status: 401, body: { message: "no" }, times: 2 });
    await expect(zanuGetAgent("solo-0000")).rejects.toThrow('Zanu GET /v1/agents/solo-0000 → 401: {"message":"no"}');
  });

  it("signed in, the retry after a 401 asks the sign-in for a fresh token", async () => {
    useAiSettings.setState({ zanuAuthMode: "oauth", zanuToken: "" });
    const asked: boolean[] = [];
    setOAuthTokenSource(async (force) => (asked.push(force), force ? "hub-token" : "stale-token"));
    try {
      await zanuPutAgent({ id: "oa-0001", display_name: "OA" } as ZanuManifest);
      expect(agentRequests().map((r) => r.headers.authorization)).toEqual(["Bearer stale-token", "Bearer hub-token"]);
      expect(asked).toEqual([false, true]);
    } finally {
      setOAuthTokenSource(null);
    }
  });

  it.each<[string, number, string, string]>([
    ["403", 403, "forbidden", "Zanu PUT /v1/agents/x-1 → 403: this needs an upgraded Zanu token — paste your Zanu token in Settings."],
    ["a server error, cut at 400 characters", 500, "e".repeat(500), `Zanu PUT /v1/agents/x-1 → 500: ${"e".repeat(400)}`],
  ])("%s", async (_n, status, body, message) => {
    fakes.hub.script({ method: "PUT", path: "/v1/agents/x-1", status, body });
    await expect(zanuPutAgent({ id: "x-1" } as ZanuManifest)).rejects.toThrow(message);
  });

  it("a failed bundle upload leaves the manifest published", async () => {
    const a = createAgent({ name: "Keeper", instructions: "Answer from my notes.", toolGrants: [] });
    await attachAgentCorpus(a.id, { mode: "owned", source: corpusFolder("keeper") });
    const id = hubAgentId("Keeper", a.id);
    fakes.hub.script({ method: "PUT", path: `/v1/agents/${id}/bundle`, status: 507, body: "disk full" });
    const out = await publishPlanned(await planPublish(a.id));
    expect(out).toEqual({ id, bundleBytes: null, bundleError: `Zanu PUT /v1/agents/${id}/bundle → 507: disk full` });
    expect(fakes.hubState!.agents.has(id)).toBe(true);
    expect(fakes.hubState!.bundles.has(id)).toBe(false);
    expect(console.warn).toHaveBeenCalledWith("[publishAgentToZanu] bundle upload failed (manifest still published):", out.bundleError);
  }, 30000);

  it("an agent without a corpus publishes no bundle; installing it finds none (404); a failed download keeps the prompt-only agent", async () => {
    const a = createAgent({ name: "Plain", instructions: "Say hello.", toolGrants: [] });
    const out = await publishPlanned(await planPublish(a.id));
    expect(out).toEqual({ id: hubAgentId("Plain", a.id), bundleBytes: null });
    expect(agentRequests().map((r) => `${r.method} ${r.path}`)).toEqual([`PUT /v1/agents/${out.id}`]);
    const review = await reviewZanuAgent(out.id);
    expect((await installAgentFromZanu(review, [])).bundle).toBe("none");
    fakes.hub.script({ method: "GET", path: `/v1/agents/${out.id}/bundle`, status: 502, body: "bad gateway" });
    const failed = await installAgentFromZanu(review, []);
    expect(failed).toMatchObject({ bundle: "failed", error: `Zanu GET /v1/agents/${out.id}/bundle → 502: bad gateway` });
    expect(agentById(failed.agent.id)?.instructions).toBe("Say hello.");
  });

  it("lists published agents, nothing while the hub is switched off or the posture keeps it out; deletes", async () => {
    await zanuPutAgent({ id: "one-0001", display_name: "One" } as ZanuManifest);
    expect((await zanuListAgents()).map((m) => m.id)).toEqual(["one-0001"]);
    useAiSettings.setState({ providerEnabled: { zanu: false } });
    expect(await zanuListAgents()).toEqual([]);
    useAiSettings.setState({ providerEnabled: {} });
    useNetworkModeStore.setState({ mode: "offline" });
    // The fake sits on loopback, which every posture lets through; a remote hub is kept out.
    useAiSettings.setState({ zanuHubUrl: "https://hub.example" });
    const before = fakes.hub.log().length;
    expect(await zanuListAgents()).toEqual([]);
    expect(fakes.hub.log().length).toBe(before);
    useAiSettings.setState({ zanuHubUrl: fakes.urls.hub! });
    useNetworkModeStore.setState({ mode: "online" });
    await zanuDeleteAgent("one-0001");
    expect(await zanuGetAgent("one-0001")).toBeNull();
  });

  it("publishing without a hub connector says where to set one", async () => {
    const a = createAgent({ name: "x", instructions: "y", toolGrants: [] });
    useAiSettings.setState({ zanuTextConnector: "" });
    await expect(planPublish(a.id)).rejects.toThrow("Publishing needs a configured Zanu Hub connector (Settings → AI Models).");
  });
});

describe("the hub list of the agents canvas", () => {
  const m = mountEachTest();
  const rowOf = (id: string) => [...m.host.querySelectorAll(".agents-hub li")].find((li) => li.textContent?.startsWith(id));
  const press = (el: Element | null | undefined) => act(async () => (el as HTMLElement).click());

  it("offers to remove only what this machine published, and removes it from the hub", async () => {
    const a = createAgent({ name: "Plain", instructions: "Say hello.", toolGrants: [] });
    const mine = (await publishPlanned(await planPublish(a.id))).id;
    await zanuPutAgent({ id: "theirs-0001", display_name: "theirs-0001" } as ZanuManifest);
    act(() => m.root.render(createElement(AgentsCanvas, { page: {} as never, readOnly: false })));
    const buttonIn = (el: Element | undefined, text: string) => [...(el?.querySelectorAll("button") ?? [])].find((b) => b.textContent === text);
    await press(buttonIn(m.host.querySelector(".agents-hub") ?? undefined, "Browse hub agents"));
    await vi.waitFor(() => expect(rowOf("theirs-0001")).toBeTruthy());
    expect(buttonIn(rowOf("theirs-0001"), "Remove from hub")).toBeUndefined();
    await press(buttonIn(rowOf("Plain"), "Remove from hub"));
    await vi.waitFor(() => expect(rowOf("Plain")).toBeUndefined());
    expect(fakes.hubState!.agents.has(mine)).toBe(false);
    expect(fakes.hubState!.agents.has("theirs-0001")).toBe(true);
  });
});

describe("the review of a hub agent", () => {
  const known = new Set(["agent_tools_zanu_local_model_search", T.query]);
  const base = { id: "h-1", display_name: "Helper", prompt: { system: "Do things." }, tools: { allowed: [T.query, "agent_tools_nope"] } } as ZanuManifest;

  it.each<[string, Partial<ZanuManifest>, Partial<ReturnType<typeof reviewManifest>>]>([
    ["no metadata: the hub's allowed tools, autonomous", {}, { mode: "autonomous", requestedTools: [T.query], unavailableTools: ["agent_tools_nope"], stripped: [] }],
    [
      "metadata toolbox through the rename table; MCP exposure and a corpus stripped",
      { description: `x\n\n${METADATA_MARKER}{"mode":"chat","corpus":{"mode":"linked"},"toolbox":["agent_tools_model_search"]} -->`, expose_mcp: true },
      { mode: "chat", requestedTools: ["agent_tools_zanu_local_model_search"], unavailableTools: [], stripped: [STRIPPED_MCP, STRIPPED_CORPUS] },
    ],
    ["a metadata comment that is not JSON is ignored", { description: `${METADATA_MARKER}{mode: chat} -->` }, { mode: "autonomous", requestedTools: [T.query] }],
    ["fields of the wrong type are ignored", { description: `${METADATA_MARKER}{"mode":1,"toolbox":"all","system":true} -->` }, { mode: "autonomous", requestedTools: [T.query] }],
  ])("%s", (_n, over, want) => {
    expect(reviewManifest({ ...base, ...over }, known)).toMatchObject(want);
  });

  it("a welcome message holding the comment's end cannot close it early", async () => {
    const a = createAgent({ name: "w", instructions: "i", mode: "chat", welcomeMessage: 'hi --> <!-- halm:metadata: {"toolbox":["x"]} -->', toolGrants: [] });
    const { buildManifest, readMetadata } = await import("./zanuAgents");
    const m = buildManifest(agentById(a.id)!, "c", "w-0000");
    expect(readMetadata(m.description)).toEqual({ mode: "chat", welcomeMessage: a.welcomeMessage });
  });
});
