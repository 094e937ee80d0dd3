// "escape" said or typed closes one thing at a time, the nearest first: the
// menu, the bug note, the top overlay, the run's card, the conversation, and
// with nothing open goes home.
import { beforeEach, describe, expect, it } from "vitest";
import { showChoices, useChoiceOverlay } from "../actions/choice";
import { usePromptCanvasStore } from "../prompt";
import { escapeAction } from "./appActions";
import { setLayers, useLayers } from "./layers";
import { openOverlayFor, useOverlayStack } from "./overlays";

const run = (status: string) => ({ id: "r1", prompt: "sum the column", status }) as never;

beforeEach(() => {
  useChoiceOverlay.setState({ open: false });
  setLayers({ report: false, palette: false });
  useOverlayStack.setState({ stack: [] });
  usePromptCanvasStore.setState({ active: null, threadOpen: false, dismissedRunId: null });
});

describe("escape", () => {
  it("closes the nearest thing first and says what it closed", () => {
    showChoices("Pick", [{ label: "one", run: () => {} }]);
    setLayers({ report: true });
    openOverlayFor("note", { text: "" }, null);
    usePromptCanvasStore.setState({ active: run("running"), threadOpen: true });
    const said = [1, 2, 3, 4, 5].map(() => escapeAction());
    expect(said.map((o) => (o.kind === "acted" ? o.note : o.kind))).toEqual([
      "dismissed the menu",
      "dismissed the bug note",
      "dismissed note",
      "dismissed the run popup",
      "minimized the conversation",
    ]);
    expect([useChoiceOverlay.getState().open, useLayers.getState().report, useOverlayStack.getState().stack.length]).toEqual([false, false, 0]);
    // The run carries on; only its card left the screen.
    expect(usePromptCanvasStore.getState()).toMatchObject({ active: { status: "running" }, dismissedRunId: "r1", threadOpen: false });
  });

  it.each([
    ["running", "running", "r1"],
    ["awaiting-accept", "awaiting-accept", "r1"],
    ["awaiting-reply", "discarded", null],
  ])("the card of a run %s is dismissed (the run is then %s)", (status, after, dismissed) => {
    usePromptCanvasStore.setState({ active: run(status) });
    expect(escapeAction()).toEqual({ kind: "acted", note: "dismissed the run popup" });
    expect(usePromptCanvasStore.getState()).toMatchObject({ active: { status: after }, dismissedRunId: dismissed });
  });

  it("a dialog drawn over the run's card closes before the card", () => {
    usePromptCanvasStore.setState({ active: run("running") });
    setLayers({ palette: true });
    expect(escapeAction()).toEqual({ kind: "acted", note: "closed the dialog" });
    expect(escapeAction()).toEqual({ kind: "acted", note: "dismissed the run popup" });
  });

  it("a failed run's card is not a popup to dismiss, and nothing open goes home", () => {
    usePromptCanvasStore.setState({ active: run("failed") });
    expect(escapeAction()).toEqual({ kind: "acted", note: "went home" });
  });
});
