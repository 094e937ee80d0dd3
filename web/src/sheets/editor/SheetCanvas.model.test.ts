import { afterEach, expect, it } from "vitest";
import { noModelConfigured, scriptedModel } from "../../test/scriptedModel";
import { sheetEditorDeps } from "./SheetCanvas";

let remove = () => {};
afterEach(() => remove());

it("semantic selection asks the AI providers' active model unless another is put in", async () => {
  noModelConfigured();
  expect(sheetEditorDeps.model!()).toBeNull();
  const model = scriptedModel(["[1]"]);
  remove = model.remove;
  expect(await sheetEditorDeps.model!()!.complete({ system: "s", user: "u", maxTokens: 10 })).toBe("[1]");
  expect(model.sent()).toHaveLength(1);
});
