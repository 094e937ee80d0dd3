// The MCP Servers screen's texts: the card's headline, each server's state
// line, ages, the bridge line and the masked bridge token.
import { describe, expect, it } from "vitest";
import { useNetworkModeStore } from "../net/posture";
import { maskToken } from "./ExternalMcpSettings";
import { agoText, bridgeLine, headline, serverState } from "./McpServersSettings";
import type { McpServer } from "./servers";

describe("the status card", () => {
  it.each([
    [{ servers: 3, apps: 0, failing: 1, bridgeOn: false, bridgeFailed: false }, "1 of 3 MCP server(s) is failing."],
    [{ servers: 3, apps: 0, failing: 2, bridgeOn: true, bridgeFailed: true }, "2 of 3 MCP server(s) are failing, and Halm's MCP server could not start."],
    [{ servers: 3, apps: 0, failing: 0, bridgeOn: true, bridgeFailed: true }, "Halm's MCP server could not start."],
    [{ servers: 2, apps: 1, failing: 0, bridgeOn: true, bridgeFailed: false }, "MCP server on; 2 server(s) configured."],
    [{ servers: 2, apps: 0, failing: 0, bridgeOn: false, bridgeFailed: false }, "2 MCP server(s) configured. Halm is not exposed as one."],
    [{ servers: 0, apps: 0, failing: 0, bridgeOn: true, bridgeFailed: false }, "No MCP servers configured and no apps installed."],
    [{ servers: 0, apps: 0, failing: 0, bridgeOn: false, bridgeFailed: false }, "No MCP servers configured, no apps installed, and Halm is not exposed as one."],
  ])("%j reads %j", (facts, text) => expect(headline(facts)).toBe(text));

  const now = 10_000_000;
  const s = (over: Partial<McpServer> = {}): McpServer => ({ id: "j", label: "J", transport: "streamableHttp", url: "https://j.test/mcp", enabled: true, auth: { kind: "none" }, ...over });
  it.each([
    [s({ enabled: false }), undefined, undefined, "Disabled — its tools are not loaded."],
    [s(), { error: "ECONNREFUSED", since: now - 120_000, attempts: 2 }, undefined, "Unreachable: ECONNREFUSED — since 2 minutes ago, 2 attempt(s)."],
    [s({ auth: { kind: "oauth" } }), undefined, undefined, "Needs sign-in — never authorized, so none of its tools are loaded."],
    [s(), undefined, 7, "Connected — 7 tool(s) loaded."],
    [s(), undefined, undefined, "Not checked this session."],
  ])("%#: %s", (server, unreachable, listed, text) => expect(serverState(server, { status: "idle" }, unreachable, listed, now)).toBe(text));

  it("names sign-in failures and the offline pause", () => {
    expect(serverState(s({ auth: { kind: "oauth" } }), { status: "error", lastError: "invalid_grant" }, undefined)).toBe("Sign-in failed: invalid_grant");
    useNetworkModeStore.setState({ mode: "offline" });
    expect(serverState(s(), { status: "idle" }, undefined)).toBe("Paused by Offline mode — Halm is not reaching it right now.");
    expect(serverState(s({ url: "http://127.0.0.1:9/mcp" }), { status: "idle" }, undefined)).toBe("Not checked this session.");
    useNetworkModeStore.setState({ mode: "online" });
  });

  it.each([
    [30_000, "just now"],
    [60_000, "1 minute ago"],
    [3 * 3600_000, "3 hours ago"],
  ])("%i ms ago reads %j", (ms, text) => expect(agoText(now - ms, now)).toBe(text));

  it("says how the bridge is and who used it", () => {
    const b = { running: true, port: 9878, tokenPresent: true, clients: [{ name: "claude-code", lastSeenSecs: 120 }], lastError: null, lastErrorKind: null, checkedAt: now };
    expect(bridgeLine(b, false, now)).toBe("Off. Nothing outside Halm can render into it.");
    expect(bridgeLine({ ...b, running: null }, true, now)).toBe("Enabled — nothing has checked whether the listener actually bound.");
    expect(bridgeLine(b, true, now)).toBe("Listening on 127.0.0.1:9878. Used by claude-code (2 minutes ago).");
    expect(bridgeLine({ ...b, clients: [{ name: "cursor", lastSeenSecs: 7200 }] }, true, now)).toBe("Listening on 127.0.0.1:9878. Last used by cursor, 2 hours ago.");
    expect(bridgeLine({ ...b, clients: [] }, true, now)).toBe("Listening on 127.0.0.1:9878. Nothing has used it since Halm started.");
  });

  it.each([
    ["short-token", "••••••••"],
    ["abcdefghijklmnopqrstuvwxyz", "abcd…••••••••…wxyz"],
  ])("masks %s", (t, masked) => expect(maskToken(t)).toBe(masked));
});

describe("a tool's input form", () => {
  it("asks for the schema's inputs and knows the required ones; none for a tool without inputs", async () => {
    const { formOf } = await import("./AppsGallery");
    expect(formOf("t", { type: "object", properties: { id: { type: "string" }, n: { type: "number" } }, required: ["id"] })).toEqual({
      tool: "t",
      fields: [
        { name: "id", required: true, type: "string" },
        { name: "n", required: false, type: "number" },
      ],
    });
    expect(formOf("t", { type: "object" })).toBeNull();
    expect(formOf("t", undefined)).toBeNull();
  });
});
