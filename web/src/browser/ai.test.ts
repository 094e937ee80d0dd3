// The navigation router's one model call, against a fake hub adapter: what it
// asks for, and how a fenced answer becomes an action.
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage, CompleteOptions, ModelAdapter } from "../ai/types";

const calls: { provider: string; messages: ChatMessage[]; options?: CompleteOptions }[] = [];
let answer: string[] = [];
let hubPresent = true;

vi.mock("../ai/active", () => ({
  buildAdapter: (provider: string): ModelAdapter | null =>
    provider === "zanu" && hubPresent
      ? {
          id: "zanu",
          name: "fake hub",
          supportsVision: false,
          listModels: async () => [],
          async *complete(messages, options) {
            calls.push({ provider, messages, options });
            for (const piece of answer) yield piece;
            return "stop";
          },
        }
      : null,
  getActiveAdapter: () => null,
}));

const { askRouter, NO_HUB } = await import("./ai");
const { ROUTER_SYSTEM, readRoute, routerPrompt } = await import("./router");

beforeEach(() => {
  calls.length = 0;
  answer = [];
  hubPresent = true;
});

describe("the router's model call", () => {
  it("sends the prompt and the manifest to the hub with the router's instructions and 512 tokens", async () => {
    answer = ['{"action":"none",', '"reason":"nothing fits"}'];
    const prompt = routerPrompt('go to the "tides" page', "# Open tabs\n  (none)");
    expect(await askRouter(prompt)).toBe('{"action":"none","reason":"nothing fits"}');
    expect(calls).toHaveLength(1);
    expect(calls[0]!.messages).toEqual([{ role: "user", content: prompt }]);
    expect(calls[0]!.options).toMatchObject({ system: ROUTER_SYSTEM, maxTokens: 512 });
    expect(prompt.startsWith('User said: "go to the \\"tides\\" page"\n\n# Open tabs')).toBe(true);
  });

  it.each([
    ["a fenced json block", ["```json\n", '{"action":"switch","tabId":"tab-tides","reason":"title"}', "\n```"]],
    ["a bare fence", ["```\n{\"action\":\"switch\",\"tabId\":\"tab-tides\"}\n```  "]],
    ["no fence", ['  {"action":"switch","tabId":"tab-tides"}']],
  ])("an answer in %s becomes a switch", async (_, pieces) => {
    answer = pieces;
    const route = readRoute(await askRouter("p"), { tabIds: ["tab-docs", "tab-tides"], historyUrls: [], prompt: "go to the tides page" });
    expect(route).toMatchObject({ action: "switch", tabId: "tab-tides" });
  });

  it("refuses without the hub provider and asks no model", async () => {
    hubPresent = false;
    await expect(askRouter("p")).rejects.toThrow(NO_HUB);
    expect(calls).toHaveLength(0);
  });
});
