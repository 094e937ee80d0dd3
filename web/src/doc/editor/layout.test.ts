import { beforeEach, describe, expect, it } from "vitest";
import { PAPERS } from "../format";
import { bandsFor, fillTokens, layoutFor, pageHeightPx, PageLayoutCommitter, type CommitReason } from "./pagination";
import { applyChrome, applyPageSetup, chooseOrientation, choosePaper, chromeForm, markedPaper, marginField, pageSetupForm } from "./dialogs";
import { addComment, addReply, collabUser, deleteComment, initials, pageComments, safeAuthor, setResolved, writeBackRanges } from "./comments";
import { useWorkspaceStore } from "../../store/workspaceStore";

describe("pagination", () => {
  it.each<[string, unknown, number, number]>([
    ["Letter portrait when none", null, 816, 1056],
    ["A4 portrait", { sizeTw: PAPERS.A4 }, 794, 1123],
    ["A4 landscape swaps", { sizeTw: PAPERS.A4, landscape: true }, 1123, 794],
    ["a tiny width stays at least 1", null, 0, 1],
  ])("page height: %s", (_n, setup, width, want) => {
    expect(pageHeightPx(width, setup)).toBe(want);
  });

  it.each<[number, number, number[], number]>([
    [500, 1000, [], 1],
    [1000, 1000, [], 1],
    [2500, 1000, [1000, 2000], 3],
    [3000, 1000, [1000, 2000], 3],
    [10, 0, [], 1],
  ])("content %d over pages of %d", (hgt, page, offsets, count) => {
    expect(layoutFor(hgt, page)).toEqual({ offsets, pageHeight: page, count });
  });

  it("commits the first layout, a stable one, and a restless one after 30 frames", () => {
    const c = new PageLayoutCommitter();
    const l = (count: number, ph = 1000) => ({ offsets: [], pageHeight: ph, count });
    const seq: [ReturnType<typeof l>, CommitReason][] = [
      [l(2, 150), "unlaid"],
      [l(2), "first"],
      [l(2), "unchanged"],
      [l(3), "pending"],
      [l(3), "stable"],
    ];
    for (const [layout, why] of seq) expect(c.offer(layout)).toBe(why);
    expect(c.committed?.count).toBe(3);
    expect(c.offer(l(1, 150))).toBe("unlaid");
    expect(c.committed?.count).toBe(3);
    const reasons: CommitReason[] = [];
    for (let i = 0; i < 30; i++) reasons.push(c.offer(l(10 + i)));
    expect(reasons.slice(0, 29).every((r) => r === "pending")).toBe(true);
    expect(reasons[29]).toBe("bound");
    expect(c.committed?.count).toBe(39);
  });

  it("puts a header and footer band on every page with its tokens filled", () => {
    const bands = bandsFor(2, 1000, { header: "{TITLE}", footer: "Page {page} of {pages}" }, "Plan", "1 Jan");
    expect(bands).toEqual([
      { kind: "header", top: 0, text: "Plan", page: 1 },
      { kind: "footer", top: 1000, text: "Page 1 of 2", page: 1 },
      { kind: "header", top: 1000, text: "Plan", page: 2 },
      { kind: "footer", top: 2000, text: "Page 2 of 2", page: 2 },
    ]);
    expect(fillTokens("{date} {x}", { page: 1, pages: 1, title: "", date: "D" })).toBe("D {x}");
    expect(bandsFor(3, 1000, null, "", "")).toEqual([]);
  });
});

describe("page setup and header/footer dialogs", () => {
  it("shows 1 inch for an unset margin and stores 1440 twips per inch; a blank field stays unset", () => {
    const f = pageSetupForm({ marginsTw: { top: 720 } });
    expect(f.margins).toEqual({ top: "0.5", right: "1", bottom: "1", left: "1" });
    expect(markedPaper(f)).toBe("Letter");
    const stored = applyPageSetup({ marginsTw: { top: 720, left: 100 } }, { ...f, margins: { top: "2", right: "", bottom: "0.25", left: "" } });
    expect(stored).toEqual({ sizeTw: PAPERS.Letter, marginsTw: { top: 2880, bottom: 360 } });
    expect(marginField(1000)).toBe("0.69");
    expect(applyPageSetup(null, { ...f, margins: { top: "99", right: "-1", bottom: "x", left: "1" } })?.marginsTw).toEqual({ top: 31680, right: 0, left: 1440 });
  });

  it("paper keeps the orientation and orientation swaps the sides", () => {
    let f = pageSetupForm(null);
    f = chooseOrientation(f, true);
    expect(f.size).toEqual({ w: 15840, h: 12240 });
    f = choosePaper(f, "A4");
    expect(f.size).toEqual({ w: 16838, h: 11906 });
    expect(markedPaper(f)).toBe("A4");
    expect(applyPageSetup(null, f)).toMatchObject({ sizeTw: { w: 16838, h: 11906 }, landscape: true });
    expect(chooseOrientation(f, true).size).toEqual(f.size);
  });

  it("header and footer: blank texts dropped, pictures kept unless removed", () => {
    const pic = { src: "data:image/png;base64,AAAA", height: 30 };
    const f = chromeForm({ header: "Top", headerPicture: pic });
    expect(f).toMatchObject({ header: "Top", footer: "", headerPicture: pic });
    expect(applyChrome({ ...f, footer: "  Page {page}  " })).toEqual({ header: "Top", footer: "Page {page}", headerPicture: pic });
    expect(applyChrome({ header: " ", footer: "" })).toBeNull();
  });
});

describe("comments", () => {
  beforeEach(() => {
    localStorage.clear();
    useWorkspaceStore.setState({ comments: [] });
  });

  it("add, reply, resolve, write back moved ranges and delete", () => {
    const me = collabUser();
    expect(collabUser()).toEqual(me);
    expect(me.color).toMatch(/^#[0-9a-f]{6}$/);
    expect(addComment({ pageId: "P", anchorText: "x", from: 1, to: 2, text: "   ", author: me })).toBeNull();
    const c = addComment({ pageId: "P", anchorText: "word", from: 3, to: 7, text: " Check ", author: me })!;
    addComment({ pageId: "Q", anchorText: "w", from: 1, to: 2, text: "other page", author: me });
    addReply(c.id, "Done", me);
    setResolved(c.id, true);
    expect(writeBackRanges("P", [{ id: c.id, from: 9, to: 13 }])).toBe(true);
    expect(writeBackRanges("P", [{ id: c.id, from: 9, to: 13 }])).toBe(false);
    expect(pageComments("P")).toMatchObject([{ text: "Check", resolved: true, from: 9, to: 13, replies: [{ text: "Done" }] }]);
    deleteComment(c.id);
    expect(pageComments("P")).toEqual([]);
    expect(pageComments("Q")).toHaveLength(1);
  });

  it.each<[string, string]>([
    ["red;background:url(x)", "#64748b"],
    ["#12345", "#64748b"],
    ["#8b5cf6", "#8b5cf6"],
  ])("author colour %j shows as %s", (color, want) => {
    expect(safeAuthor({ name: "A", color }).color).toBe(want);
  });

  it("a stored identity with an unsafe colour is replaced", () => {
    localStorage.setItem("halm-collab-user", JSON.stringify({ id: "u", name: "Me", color: "red;x:y" }));
    expect(collabUser().color).toMatch(/^#[0-9a-f]{6}$/);
    expect(initials("swift  hawk river")).toBe("SH");
  });
});
