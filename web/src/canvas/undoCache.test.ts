import { beforeEach, describe, expect, it } from "vitest";
import { setActiveWorkspaceId } from "../store/workspaceIndex";
import { historyOf, pushUndo, resetHistory, stepBack, stepForward } from "./undoCache";
import { cachedHistoryPages } from "./undoCache.test-support";

describe("the page-wide undo cache", () => {
  beforeEach(() => setActiveWorkspaceId(`W-${Math.random()}`));

  it("keeps 50 steps and ends the redo branch on a new change", () => {
    for (let i = 0; i < 60; i++) pushUndo("p", i);
    const back: number[] = [];
    let cur = 60;
    for (let s = stepBack("p", cur); s !== null; s = stepBack("p", cur)) back.push((cur = s));
    expect(back.length).toBe(50);
    expect(back[0]).toBe(59);
    expect(back.at(-1)).toBe(10);
    expect(stepForward("p", cur)).toBe(11);
    pushUndo("p", 99);
    expect(stepForward("p", 100)).toBeNull();
  });

  it("drops the least recently used page beyond eight", () => {
    for (let i = 0; i < 8; i++) pushUndo(`p${i}`, i);
    historyOf("p0"); // p0 used again: p1 is now the oldest
    pushUndo("p8", 8);
    expect(cachedHistoryPages()).not.toContain("p1");
    expect(cachedHistoryPages()).toContain("p0");
    expect(cachedHistoryPages().length).toBe(8);
  });

  it("is emptied by a workspace change and by a reset", () => {
    pushUndo("a", 1);
    pushUndo("b", 1);
    resetHistory("b");
    expect(stepBack("b", 2)).toBeNull();
    setActiveWorkspaceId("other");
    expect(stepBack("a", 2)).toBeNull();
  });
});
