import { afterEach, expect, it } from "vitest";
import { getActiveAdapter, setDocAdapterSource } from "../doc/editor/model";
import { noModelConfigured, scriptedModel } from "../test/scriptedModel";
import { installDocModel } from ".";

let remove = () => {};
afterEach(() => {
  remove();
  setDocAdapterSource(() => null);
});

it("the document editor's model is the AI providers' active one, read at each use", async () => {
  installDocModel();
  noModelConfigured();
  expect(getActiveAdapter()).toBeNull();
  const model = scriptedModel(["Better ", "words"]);
  remove = model.remove;
  const pieces: string[] = [];
  for await (const p of getActiveAdapter()!.complete({ system: "rewrite", messages: [{ role: "user", content: "words" }], maxTokens: 50 })) pieces.push(p);
  expect(pieces.join("")).toBe("Better words");
  expect(model.sent()[0]).toMatchObject({ systemInstruction: { parts: [{ text: "rewrite" }] } });
});
