import { afterEach, describe, expect, it } from "vitest";
import { noModelConfigured, scriptedModel } from "../test/scriptedModel";
import { activeOneAnswer, activeStreamingText } from "./textModel";

describe("the active model as text", () => {
  let remove = () => {};
  afterEach(() => remove());

  it("is absent while no provider serves the role", () => {
    noModelConfigured();
    expect(activeOneAnswer()).toBeNull();
    expect(activeStreamingText()).toBeNull();
  });

  it("answers one whole text, sending the system prompt, the user message and the token limit", async () => {
    const model = scriptedModel(["A1, ", "B2"]);
    remove = model.remove;
    expect(await activeOneAnswer()!.complete({ system: "pick cells", user: "GRID", maxTokens: 99 })).toBe("A1, B2");
    const [body] = model.sent();
    expect(body).toMatchObject({
      systemInstruction: { parts: [{ text: "pick cells" }] },
      generationConfig: { maxOutputTokens: 99 },
      contents: [{ role: "user", parts: [{ text: "GRID" }] }],
    });
  });

  it("streams a conversation piece by piece", async () => {
    const model = scriptedModel(["one ", "two"]);
    remove = model.remove;
    const pieces: string[] = [];
    for await (const p of activeStreamingText()!.complete({ system: "s", messages: [{ role: "user", content: "q" }, { role: "assistant", content: "a" }, { role: "user", content: "q2" }] })) pieces.push(p);
    expect(pieces).toEqual(["one ", "two"]);
    expect(model.sent()[0]!.contents).toHaveLength(3);
  });
});
