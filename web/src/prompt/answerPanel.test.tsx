// The last answer shown above the prompt bar belongs to the page (and the
// workspace) it answered: elsewhere it is not shown, and back there it is.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, it } from "vitest";
import { useWorkspaceStore } from "../store/workspaceStore";
import { PromptBar } from "./PromptBar";
import { endRun, startRun, usePromptCanvasStore } from "./store";
import { resetPromptCanvas } from "./store.test-support";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
beforeEach(async () => {
  resetPromptCanvas();
  useWorkspaceStore.setState({ currentPackId: "p-home", loadedDocId: "ws-a" });
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root.render(<PromptBar />));
});
afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
});

it.each<[string, { currentPackId: string; loadedDocId: string }, boolean]>([
  ["the page it answered", { currentPackId: "p-home", loadedDocId: "ws-a" }, true],
  ["another page", { currentPackId: "p-atlas", loadedDocId: "ws-a" }, false],
  ["the same page id in another workspace", { currentPackId: "p-home", loadedDocId: "ws-b" }, false],
])("an answer given on Home is shown on %s: %s", async (_n, where, shown) => {
  await act(async () => {
    startRun({ id: "run-1", prompt: "how many pages?", originPageId: "p-home" });
    endRun("run-1", "accepted", { output: { kind: "text", text: "Two pages." }, target: { kind: "answer", description: "the answer" } });
    usePromptCanvasStore.setState({ threadOpen: true });
  });
  expect(host.querySelector(".prompt-answer")?.textContent).toContain("Two pages.");
  await act(async () => useWorkspaceStore.setState(where));
  expect(host.querySelector(".prompt-answer") !== null).toBe(shown);
  await act(async () => useWorkspaceStore.setState({ currentPackId: "p-home", loadedDocId: "ws-a" }));
  expect(host.querySelector(".prompt-answer")?.textContent).toContain("Two pages.");
});
