// The hub's own MCP server: registered from the configured hub, and repaired
// when an older record carries a bearer.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { useAiSettings } from "../ai/settings";
import { addServer, serverById } from "./servers";
import { _resetServersForTests } from "./servers.test-support";
import { ensureZanuMcpRegistered, hubMcpUrl } from "./zanu";

beforeEach(() => {
  _resetServersForTests();
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

describe("the hub's MCP server", () => {
  it("is registered from the configured hub, with its bearer taken per request", async () => {
    useAiSettings.setState({ zanuHubUrl: "https://hub.test//" });
    await ensureZanuMcpRegistered();
    expect(serverById("zanu")).toEqual({ id: "zanu", label: "Zanu Hub", transport: "streamableHttp", url: "https://hub.test/mcp", enabled: true, auth: { kind: "none" } });
  });

  it("drops a bearer an older build placed in the record", async () => {
    useAiSettings.setState({ zanuHubUrl: "https://hub.test" });
    await addServer({ id: "zanu", label: "Zanu Hub", transport: "streamableHttp", url: "https://hub.test/mcp", enabled: true, auth: { kind: "bearer", token: "old" } });
    await ensureZanuMcpRegistered();
    expect(serverById("zanu")?.auth).toEqual({ kind: "none" });
  });

  it("is left alone without a hub", async () => {
    useAiSettings.setState({ zanuHubUrl: "" });
    await ensureZanuMcpRegistered();
    expect(serverById("zanu")).toBeUndefined();
    expect(hubMcpUrl("https://h.test/")).toBe("https://h.test/mcp");
  });
});
