import { beforeEach, describe, expect, it } from "vitest";
import { freshWorkspace } from "../../test/workspace";
import { addPack, commitPack, useWorkspaceStore } from "../../store/workspaceStore";
import { resetDocToolEnv, setDocToolEnv } from "../../doc/tools";
import { createDefaultPresentation, readDeck, type Slide } from "../../deck";
import { recheckStaged, stageTarget } from "../../agent/tools/staged";
import { deleteSlide } from "./tools";
import { installSlideDeleteStaging } from "./stagedDeletes";

const BY_REF = "agent_tools_slides_delete_slide_both";
const ON_SCREEN = "agent_tools_canvas_context_slides_delete_slide_both";
const slide = (id: string, heading: string): Slide => ({ id, layout: "idea", heading, blocks: [] });
const ids = (pageId: string) => readDeck(useWorkspaceStore.getState().packs[pageId]!.content).slides.map((s) => s.id);
const setSlides = (pageId: string, slides: Slide[]) => commitPack(pageId, { ...readDeck(useWorkspaceStore.getState().packs[pageId]!.content), slides }, "user");

let deck: string;
beforeEach(() => {
  freshWorkspace();
  resetDocToolEnv();
  setDocToolEnv({ navigate: () => {} });
  installSlideDeleteStaging();
  deck = addPack("slides", undefined, undefined, "Pitch");
  commitPack(deck, { ...createDefaultPresentation(), slides: [slide("s1", "Intro"), slide("s2", "Market"), slide("s3", "Team")] }, "agent-write", { parent: "none", created: true });
});

describe("an approved slide delete removes the slide shown on the card", () => {
  it.each([
    ["nothing moved", (): void => {}, ["s1", "s3"]],
    ["a slide in front of it went", (): void => void setSlides(deck, [slide("s2", "Market"), slide("s3", "Team")]), ["s3"]],
    ["a slide was put in front of it", (): void => void setSlides(deck, [slide("s0", "New"), slide("s1", "Intro"), slide("s2", "Market"), slide("s3", "Team")]), ["s0", "s1", "s3"]],
  ])("%s", async (_why, meanwhile, left) => {
    const s = await stageTarget(BY_REF, { doc: "Pitch", index: 1 }, {});
    if (!("staged" in s) || !s.staged) throw new Error("not aimed");
    expect(s.staged.summary).toBe("slide 2 (“Market”) on “Pitch”");
    meanwhile();
    const checked = await recheckStaged(BY_REF, "delete", s.staged, { doc: "Pitch", index: 1 }, {});
    if (!("input" in checked)) throw new Error(checked.refused);
    expect(await deleteSlide(checked.input, {})).toMatchObject({ ok: true, id: "s2" });
    expect(ids(deck)).toEqual(left);
  });

  it.each([
    ["it was edited", () => setSlides(deck, [slide("s1", "Intro"), slide("s2", "Market size"), slide("s3", "Team")]), /slide 2 of “Pitch” changed while I was waiting/],
    ["it was deleted", () => setSlides(deck, [slide("s1", "Intro"), slide("s3", "Team")]), /slide 2 of “Pitch” is no longer in the deck/],
  ])("refuses, deleting nothing, when %s", async (_why, meanwhile, text) => {
    const s = await stageTarget(BY_REF, { doc: deck, id: "s2" }, {});
    if (!("staged" in s)) throw new Error(s.refused);
    meanwhile();
    const before = ids(deck);
    const checked = await recheckStaged(BY_REF, "delete", s.staged, { doc: deck, id: "s2" }, {});
    expect(checked).toEqual({ refused: expect.stringMatching(text) });
    expect(ids(deck)).toEqual(before);
  });

  it.each([
    [{ doc: "Pitch", index: 7 }],
    [{ doc: "Pitch", id: "nope" }],
    [{ doc: "Nothing" , index: 0 }],
  ])("will not ask about a slide it cannot aim (%j)", async (input) => {
    expect(await stageTarget(BY_REF, input, {})).toEqual({ refused: expect.stringMatching(/^\(I could not pin down which slide/) });
  });
});

describe("the on-screen slide delete", () => {
  const onScreen = (pageId: string) => setDocToolEnv({ active: () => ({ kind: "slides", pageId, handle: { getJson: () => useWorkspaceStore.getState().packs[pageId]!.content } }) as never });

  it("re-numbers the frozen slide as the deck on screen now has it", async () => {
    onScreen(deck);
    const s = await stageTarget(ON_SCREEN, { n: 3 }, {});
    if (!("staged" in s)) throw new Error(s.refused);
    setSlides(deck, [slide("s2", "Market"), slide("s3", "Team")]);
    expect(await recheckStaged(ON_SCREEN, "delete", s.staged, { n: 3 }, {})).toEqual({ input: { n: 2 } });
  });

  it("refuses once another page is on screen, and will not aim past the end", async () => {
    onScreen(deck);
    expect(await stageTarget(ON_SCREEN, { n: 4 }, {})).toEqual({ refused: expect.stringMatching(/could not pin down which slide number 4/) });
    const s = await stageTarget(ON_SCREEN, { n: 1 }, {});
    if (!("staged" in s)) throw new Error(s.refused);
    const other = addPack("slides", undefined, undefined, "Other");
    onScreen(other);
    expect(await recheckStaged(ON_SCREEN, "delete", s.staged, { n: 1 }, {})).toEqual({ refused: "(refused: “Pitch” is no longer the deck on screen, so nothing was deleted — open it and ask again.)" });
  });
});
