import { describe, expect, it } from "vitest";
import { notifyTool } from "../agent/activity";
import { registerAgents } from "./index";
import { createAgent } from "./store";
import { resetAgentStoreForTests } from "./store.test-support";

describe("the agents feature once registered", () => {
  it("attributes a named agent's notification to that agent, and an unknown name to the prompt agent", () => {
    resetAgentStoreForTests();
    registerAgents({ isMainWindow: false, openAgents: () => undefined, openPermissions: () => undefined, setCanvasAgentsSource: () => undefined });
    createAgent({ name: "Mailer", instructions: "send the digest", toolGrants: ["agent_tools_output_notify_both"] });
    expect(notifyTool({ title: "Digest", body: "3 new", agent_name: "mailer" })).toBe('Notification posted from "Mailer" — title="Digest" (HUD card visible to user).');
    expect(notifyTool({ title: "Digest", body: "3 new", agent_name: "nobody" })).toBe('Notification posted from "Prompt Agent" — title="Digest" (HUD card visible to user).');
  });
});
