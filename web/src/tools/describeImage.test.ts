/// <reference types="node" />
// Describing an image in a granted folder through the real core (the file
// bridge and the HTTP proxy) and the fake hub's vision-capable connector.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakes, type Fakes } from "../../test/fakes";
import { useAiSettings } from "../ai/settings";
import { getZanuHubConfig, listZanuConnectors, useHubCatalog } from "../ai/hub";
import { resetGrantedFolders } from "../files/scope";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { fileToolTable } from "./fileTools";
import { describeWithHub } from "./index";

const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
let shell: ConsoleShell;
let fakes: Fakes;
let docs: string;
beforeAll(async () => {
  fakes = await startFakes({ hub: {} });
  shell = await installConsoleShell();
  docs = join(shell.home, "Documents");
  mkdirSync(docs, { recursive: true });
  writeFileSync(join(docs, "red dot.png"), Buffer.from(PNG, "base64"));
  writeFileSync(join(docs, "fake.png"), "not a picture at all");
}, 30000);
afterAll(async () => {
  await shell?.remove();
  await fakes?.stop();
});
beforeEach(async () => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  fakes.reset();
  resetGrantedFolders();
  useAiSettings.setState({ zanuHubUrl: fakes.urls.hub!, zanuToken: "hub-token", zanuApiKey: "hub-token", zanuTextConnector: "bedrock-claude" });
  // The hub's own catalogue, read through the core, says which connectors see images.
  useHubCatalog.setState({ catalogs: {} });
  expect((await listZanuConnectors(getZanuHubConfig()!)).length).toBeGreaterThan(0);
});

const describeTool = () => fileToolTable({ describeImage: describeWithHub } as never).find((t) => t.def.name === "agent_tools_file_describe_image_both")!;
const run = async (input: Record<string, unknown>) => JSON.parse((await describeTool().dispatch(input, {})) as string) as Record<string, unknown>;
const infers = () => fakes.hub.log().filter((r) => r.path.startsWith("/v1/infer/"));

describe("describing an image through the hub", () => {
  it("sends the file's bytes with their type and the prompt, 200 tokens, and answers the reply's text", async () => {
    fakes.hub.script({ path: "/v1/infer/*", body: { content: [{ type: "text", text: "red-dot-on-white" }] } });
    expect(await run({ file: join(docs, "red dot.png") })).toEqual({ ok: true, name: "red dot.png", description: "red-dot-on-white" });
    const [req] = infers();
    expect(req!.path).toBe("/v1/infer/bedrock-claude");
    const body = JSON.parse(req!.body) as { max_tokens: number; messages: Array<{ content: Array<Record<string, unknown>> }> };
    expect(body.max_tokens).toBe(200);
    const parts = body.messages[0]!.content;
    expect(parts).toContainEqual(expect.objectContaining({ type: "image", source: expect.objectContaining({ media_type: "image/png", data: PNG }) }));
    expect(JSON.stringify(parts)).toContain("suitable for use as a filename");
  });

  it.each([
    [{ file: "/etc/hostname" }, /is not in a granted folder/],
    [{ file: "fake.png" }, /does not hold PNG image data/],
  ])("refuses %j before the hub is asked", async (input, error) => {
    const r = await run(input);
    expect(r.ok).toBe(false);
    expect(String(r.error)).toMatch(error);
    expect(infers()).toEqual([]);
  });

  it("needs a connector the hub says sees images", async () => {
    useAiSettings.setState({ zanuTextConnector: "chat-basic" });
    expect(await run({ file: join(docs, "red dot.png") })).toEqual({ ok: false, error: "image vision needs the Zanu provider (Settings → AI Models)" });
    expect(infers()).toEqual([]);
  });
});
