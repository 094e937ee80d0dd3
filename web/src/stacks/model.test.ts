import { describe, expect, it } from "vitest";
import type { FileEntry } from "../files";
import {
  applySetView,
  GROUPS,
  languageOf,
  cardTooltip,
  clickEntry,
  rootChip,
  codeHeader,
  compareEntries,
  emptyText,
  foldKey,
  formatDate,
  formatSize,
  groupNavigation,
  groupOf,
  groupRows,
  initialView,
  isFoldOpen,
  isOversized,
  nameRefusal,
  folderName,
  nothingReadable,
  QuickInfoCache,
  readModeOf,
  relatedCandidates,
  relatedPrompt,
  runPrompt,
  SECTIONS,
  SET_VIEW_NOOP,
  targetsOf,
  toolEnabled,
  toolPrompt,
  visibleList,
  askPrompt,
  type GroupRow,
  type ViewState,
} from "./model";

const DAY = 86_400_000;
const NOW = new Date(2026, 5, 15, 14, 30).getTime();

function entry(path: string, o: Partial<FileEntry> = {}): FileEntry {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const kind = o.kind ?? "file";
  const dot = name.lastIndexOf(".");
  return {
    uri: `file://${path}`,
    name,
    path,
    ext: kind === "file" && dot > 0 ? name.slice(dot + 1).toLowerCase() : "",
    kind,
    size: 100,
    mtime: NOW - 30 * DAY,
    scopeRoot: "/h/Documents",
    ...o,
  };
}

describe("smart groups", () => {
  it.each([
    ["Screenshot 2024-01-02.png", "screenshots"],
    ["screen shot_1.JPG", "screenshots"],
    ["CleanShot-x.webp", "screenshots"],
    ["capture 3.gif", "screenshots"],
    ["screenshot.png", "images"],
    ["Screenshots.png", "images"],
    ["screenshot-notes.txt", "notes"],
    ["Report.DOCX", "documents"],
    ["data.tsv", "spreadsheets"],
    ["deck.key", "slides"],
    ["a.pdf", "pdfs"],
    ["x.fish", "code"],
    ["readme.org", "notes"],
    ["a.tar", "archives"],
    ["m.m4v", "video"],
    ["s.aiff", "audio"],
    ["noext", "other"],
    ["weird.xyz", "other"],
  ])("%s is in %s", (name, group) => {
    expect(groupOf(entry(`/h/Documents/${name}`))).toBe(group);
  });

  it("puts folders in no group", () => {
    expect(groupOf(entry("/h/Documents/docs.pdf", { kind: "dir" }))).toBeNull();
  });

  it("lists All files (files only) first, then non-empty groups in the list order, a recent file counted twice", () => {
    const rows = groupRows(
      [
        entry("/h/Documents/a.png"),
        entry("/h/Documents/b.md", { mtime: NOW - DAY }),
        entry("/h/Documents/c.docx"),
        entry("/h/Documents/sub", { kind: "dir", mtime: NOW }),
        entry("/h/Documents/Screenshot 2024-01-02.png"),
      ],
      NOW,
    );
    expect(rows.map((r) => [r.id, r.count])).toEqual([
      ["all", 4],
      ["recent", 1],
      ["documents", 1],
      ["notes", 1],
      ["images", 1],
      ["screenshots", 1],
    ]);
    expect(rows[0]!.label).toBe("All files");
  });
});

describe("the visible list", () => {
  const files = [
    entry("/h/Documents/file10.txt", { size: 5, mtime: NOW - 3 * DAY }),
    entry("/h/Documents/file2.txt", { size: 50, mtime: NOW - 2 * DAY }),
    entry("/h/Documents/Éclair.md", { size: 1, mtime: NOW - 40 * DAY }),
    entry("/h/Documents/apple.md", { size: 9, mtime: NOW - 50 * DAY }),
    entry("/h/Documents/zeta", { kind: "dir", size: 0, mtime: NOW - 100 * DAY }),
    entry("/h/Documents/zeta/inner.txt", { mtime: NOW - 100 * DAY }),
    entry("/h/Documents/zeta/deeper", { kind: "dir" }),
  ];
  const view = (o: Partial<ViewState>): ViewState => ({ ...initialView("all"), ...o });
  const names = (v: Partial<ViewState>, labels = {}) => visibleList(files, view(v), labels, NOW).map((e) => e.name);

  it.each<[string, Partial<ViewState>, string[]]>([
    ["name ascending: folders first, numeric, accents and case ignored", { sortBy: "name", sortDir: "asc" }, ["zeta", "apple.md", "Éclair.md", "file2.txt", "file10.txt", "inner.txt"]],
    ["name descending keeps folders first", { sortBy: "name", sortDir: "desc" }, ["zeta", "inner.txt", "file10.txt", "file2.txt", "Éclair.md", "apple.md"]],
    ["size ascending", { sortBy: "size", sortDir: "asc" }, ["zeta", "Éclair.md", "file10.txt", "apple.md", "file2.txt", "inner.txt"]],
    ["date descending (newest first)", {}, ["zeta", "file2.txt", "file10.txt", "Éclair.md", "apple.md", "inner.txt"]],
    ["a group holds only its files", { group: "notes", sortBy: "name", sortDir: "asc" }, ["apple.md", "Éclair.md", "file2.txt", "file10.txt", "inner.txt"]],
    ["recent", { group: "recent", sortBy: "name", sortDir: "asc" }, ["file2.txt", "file10.txt"]],
    ["an open folder shows its own entries", { folder: "/h/Documents/zeta/", sortBy: "name", sortDir: "asc" }, ["deeper", "inner.txt"]],
    ["the name filter is a case-insensitive substring", { search: "FILE", sortBy: "name", sortDir: "asc" }, ["file2.txt", "file10.txt"]],
  ])("%s", (_t, v, want) => {
    expect(names(v)).toEqual(want);
  });

  it("filters by the label's colour and space", () => {
    const labels = { "/h/Documents/apple.md": { color: "red" as const, space: "work" }, "/h/Documents/file2.txt": { color: "red" as const } };
    expect(names({ color: "red", sortBy: "name", sortDir: "asc" }, labels)).toEqual(["apple.md", "file2.txt"]);
    expect(names({ color: "red", space: "work" }, labels)).toEqual(["apple.md"]);
  });

  it("compares folders before files whatever the key", () => {
    const d = entry("/h/b", { kind: "dir", size: 0, mtime: 0 });
    const f = entry("/h/a.txt", { size: 999, mtime: NOW });
    for (const by of ["name", "size", "date"] as const) for (const dir of ["asc", "desc"] as const) expect(compareEntries(d, f, by, dir)).toBeLessThan(0);
  });
});

describe("selection", () => {
  const a = entry("/h/Documents/a.txt");
  const b = entry("/h/Documents/b.txt");
  const d = entry("/h/Documents/dir", { kind: "dir" });
  it("a plain click selects only that entry and opens it; a modifier toggles", () => {
    let s = clickEntry({ selected: new Set([b.uri]), focused: b.uri }, a);
    expect([[...s.selected], s.focused, s.open]).toEqual([[a.uri], a.uri, "preview"]);
    s = clickEntry(s, b, { toggle: true });
    expect([[...s.selected].sort(), s.open]).toEqual([[a.uri, b.uri], null]);
    s = clickEntry(s, a, { toggle: true });
    expect([...s.selected]).toEqual([b.uri]);
  });
  it("a double click opens a folder and clears the selection, or previews a file", () => {
    expect(clickEntry({ selected: new Set([a.uri]), focused: a.uri }, d, { double: true })).toMatchObject({ open: "folder", selected: new Set() });
    expect(clickEntry({ selected: new Set([a.uri]), focused: a.uri }, b, { double: true }).open).toBe("preview");
  });
});

describe("cards", () => {
  it.each([
    [NOW - 2 * 3600_000, "12:30 PM"],
    [new Date(2026, 5, 15, 0, 5).getTime(), "12:05 AM"],
    [NOW - DAY, "Yesterday"],
    [NOW - 3 * DAY, "Fri"],
    [NOW - 40 * DAY, "May 6"],
    [NOW - 400 * DAY, "May 11, 2025"],
  ])("date %#", (t, want) => {
    expect(formatDate(t, NOW)).toBe(want);
  });
  it.each([
    [0, ""],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10 * 1024, "10 KB"],
    [6 * 1024 * 1024, "6.0 MB"],
    [3 * 1024 ** 3, "3.0 GB"],
  ])("size %d is %s", (n, want) => {
    expect(formatSize(n)).toBe(want);
  });
  it("says on hover where the file is and what the mouse does (Ctrl on this system)", () => {
    expect(cardTooltip("/h/Documents/a.md")).toBe("/h/Documents/a.md\nClick to select · Ctrl-click to multi-select · Double-click to preview · Right-click to color-tag");
    expect(rootChip("/h/Documents/")).toBe("Documents");
  });
});

describe("previews", () => {
  const MB = 1024 * 1024;
  it.each([
    ["big.xlsx", 6 * MB, true],
    ["big.pdf", 6 * MB, false],
    ["big.png", 900 * MB, false],
    ["big.docx", 24 * MB, false],
    ["big.docx", 26 * MB, true],
    ["big.log", 9 * MB, true],
    ["big.pptx", 4 * MB, false],
    ["macro.xlsm", 5 * MB, true],
    ["talk.odp", 5 * MB, true],
  ])("%s of %d bytes oversized: %s", (name, size, want) => {
    expect(isOversized(entry(`/h/${name}`, { size }))).toBe(want);
  });
  it.each([
    ["pdf", "url"],
    ["wav", "url"],
    ["xlsx", "base64"],
    ["gz", "base64"],
    ["xlsm", "base64"],
    ["odp", "base64"],
    ["csv", "utf8"],
    ["ts", "utf8"],
  ])("%s is read as %s", (ext, mode) => {
    expect(readModeOf(ext)).toBe(mode);
  });
  it.each([
    [1, "tsx", "1 line · typescript"],
    [40, "cjs", "40 lines · javascript"],
    [1000, "hpp", "1000 lines · cpp"],
    [2500, "fish", "1000 lines of 2500 (truncated) · bash"],
    [3, "go", "3 lines · go"],
    [3, "yml", "3 lines · yaml"],
    [3, "kt", "3 lines · kotlin"],
  ])("code header for %d lines of .%s", (n, ext, want) => {
    expect(codeHeader(n, ext)).toBe(want);
  });
  it("has a grammar for every code extension but Sass's indented form", async () => {
    const { lowlight } = await import("../doc/schema/languages");
    const code = GROUPS.find((g) => g.id === "code")!.exts;
    expect(code.filter((ext) => !lowlight.registered(languageOf(ext)))).toEqual(["sass"]);
    expect(lowlight.highlight(languageOf("toml"), 'name = "x"').children.length).toBeGreaterThan(1);
  });
});

describe("assistant tools", () => {
  it("enables Compare only with exactly two files, the rest with one or more", () => {
    expect([0, 1, 2, 3].map((n) => toolEnabled("compare", n))).toEqual([false, false, true, false]);
    expect([0, 1, 3].map((n) => toolEnabled("summarise", n))).toEqual([false, true, true]);
  });
  it.each([
    ["summarise", ["a.md"], 'Summarise the contents of "a.md" in 3-5 bullets. Use the file content available in your context.'],
    ["summarise", ["a.md", "b.md"], "Summarise these 2 files together in 3-5 bullets, noting overlapping themes:\n- a.md\n- b.md"],
    ["compare", ["a.md"], 'Need a second file to compare against "a.md". Select two files and run Compare again.'],
    [
      "compare",
      ["a.md", "b.md"],
      'Compare "a.md" and "b.md". Surface the most important differences (additions, removals, changed sections) and what they likely mean. Keep it concise.',
    ],
    ["extract", ["a.md"], 'Extract any action items, todos, deadlines, or asks from "a.md" as a checklist. If there are none, say so plainly.'],
    ["extract", ["a", "b", "c"], "Across these 3 files, extract every action item, todo, or deadline as a single checklist:\n- a\n- b\n- c"],
    ["translate", ["a.md"], `Translate the contents of "a.md" to natural English. If it's already English, say "Already in English."`],
    ["translate", ["a", "b"], "Translate the contents of these 2 files to English, one section per file:\n- a\n- b"],
    ["tldr", ["a.md"], 'One-sentence TL;DR of "a.md". Max 25 words.'],
    ["tldr", ["a", "b"], "One-sentence TL;DR for each of these 2 files:\n- a\n- b"],
  ])("%s over %j", (id, names, want) => {
    expect(toolPrompt(id, names)).toBe(want);
  });

  it("frames each text and names the images left out", () => {
    expect(runPrompt("P", [{ name: "a.md", text: "hello" }], ["x.png", "y.jpg"])).toBe(
      "P\n\n===== a.md =====\nhello\n\n(2 image file(s) skipped — run them alone for visual analysis: x.png, y.jpg.)",
    );
    expect(askPrompt("Why?", [{ name: "a", text: "1" }, { name: "b", text: "2" }])).toBe("Why?\n\nAnswer using the content of these 2 file(s):\n\n===== a =====\n1\n\n===== b =====\n2");
  });

  it("lists why nothing was readable, the oversized text among them", () => {
    expect(nothingReadable("TL;DR", [{ name: "big.log", reason: "too large to read as text" }, { name: "a.bin", reason: ".bin files aren't readable yet" }])).toBe(
      'Nothing readable to run "TL;DR" on. big.log — too large to read as text; a.bin — .bin files aren\'t readable yet',
    );
  });
});

describe("find related", () => {
  const subject = entry("/h/Documents/p/plan.md");
  const all = [
    entry("/h/Documents/q/other.txt"),
    entry("/h/Documents/q/notes.md"),
    entry("/h/Documents/p/budget.xlsx"),
    subject,
    entry("/h/Documents/p/sketch.md"),
    entry("/h/Documents/p", { kind: "dir" }),
  ];
  it("scores 3 for a subject's folder and 2 for its extension, keeps listing order among equals, drops the subject", () => {
    expect(relatedCandidates([subject], all).map((e) => e.name)).toEqual(["sketch.md", "budget.xlsx", "notes.md", "other.txt"]);
  });
  it("lists the first 150 candidates, tells how many more, and adds each readable subject's excerpt", () => {
    const many = Array.from({ length: 152 }, (_, i) => entry(`/h/Documents/z/f${i}.bin`));
    const p = relatedPrompt(["plan.md"], many, [{ name: "plan.md", text: "x".repeat(1300) }]);
    expect(p.startsWith('From the file list below, identify the files most likely RELATED to "plan.md" (same topic, project, sender, or referenced together). Rank the top matches')).toBe(true);
    expect(p).toContain("\n\nCandidate files:\n- f0.bin (/h/Documents/z/f0.bin)\n");
    expect(p).toContain("- f149.bin (/h/Documents/z/f149.bin)\n(…and 2 more not shown)");
    expect(p).not.toContain("f150.bin");
    expect(p.endsWith(`\n\n===== plan.md (excerpt) =====\n${"x".repeat(1200)}`)).toBe(true);
  });
});

describe("page-wide state and events", () => {
  it("keeps 500 quick-info entries, a newer time of a path replacing the older", () => {
    const c = new QuickInfoCache<string>(500);
    c.set("/a", 1, "old");
    c.set("/a", 2, "new");
    expect([c.get("/a", 1), c.get("/a", 2), c.size]).toEqual([undefined, "new", 1]);
    for (let i = 0; i < 600; i++) c.set(`/f${i}`, 1, String(i));
    expect(c.size).toBe(500);
    expect(c.get("/f0", 1)).toBeUndefined();
    expect(c.get("/f599", 1)).toBe("599");
  });

  it("keeps each section's fold under its key, open unless stored closed", () => {
    expect(SECTIONS.map((s) => foldKey(s.id))).toEqual([
      "halm:foldable:stacks.smartGroups",
      "halm:foldable:stacks.colors",
      "halm:foldable:stacks.spaces",
      "halm:foldable:stacks.tools",
      "halm:foldable:stacks.agents",
    ]);
    expect([isFoldOpen(null), isFoldOpen("1"), isFoldOpen("0")]).toEqual([true, true, false]);
  });

  it.each<[Record<string, unknown>, Partial<ViewState>]>([
    [{ sort_by: "name" }, { sortBy: "name" }],
    [{ sort_dir: "asc" }, { sortDir: "asc" }],
    [{ group: "pdfs" }, { group: "pdfs", folder: null }],
    [{ color: "blue" }, { color: "blue" }],
    [{ color: "none" }, { color: null }],
    [{ space: "work" }, { space: "work" }],
    [{ space: "none" }, { space: null }],
    [{ search: "" }, { search: "" }],
  ])("set-view %j", (detail, want) => {
    const from: ViewState = { ...initialView(), folder: "/x", color: "red", space: "personal", search: "q" };
    expect(applySetView(from, detail)).toEqual({ ...from, ...want });
  });

  it("answers the noop text when no field is recognised", () => {
    expect(applySetView(initialView(), { sort_by: "colour", group: "nope", color: "pink" })).toBeNull();
    expect(SET_VIEW_NOOP).toBe("set-view event carried no recognized fields");
  });

  it("navigates the listed groups: cycling both ways, goto, up to All files", () => {
    const rows: GroupRow[] = [
      { id: "all", label: "All files", count: 3 },
      { id: "recent", label: "Recent", count: 1 },
      { id: "pdfs", label: "PDFs", count: 2 },
    ];
    let cur = "all";
    const nav = groupNavigation(() => rows, () => cur, (id) => (cur = id));
    expect(nav.targets()).toEqual(rows.map((r) => ({ id: r.id, label: r.label, kind: "folder" })));
    nav.prev();
    expect(cur).toBe("pdfs");
    nav.next("group");
    expect(cur).toBe("all");
    expect(nav.next("slide")).toBe(false);
    expect(nav.goto("recent")).toBe(true);
    expect(nav.goto("video")).toBe(false);
    nav.up();
    expect(cur).toBe("all");
  });

  it("says what an empty view holds", () => {
    expect(emptyText({ folder: "/x", group: "all" })).toBe("This folder is empty.");
    expect(emptyText({ folder: null, group: "all" })).toBe("No files in this scope.");
    expect(emptyText({ folder: null, group: "pdfs" })).toBe("No files in PDFs.");
  });
});

describe("typed names", () => {
  it.each([
    ["ok name", null],
    [".", '"." is not a name'],
    ["..", '".." is not a name'],
    ["a\0b", "a name cannot hold a NUL character"],
    ["a/b", 'a name cannot hold "/"'],
    ["é".repeat(128), "a name can be at most 255 bytes"],
    ["a".repeat(255), null],
  ])("%j", (name, want) => {
    expect(nameRefusal(name)).toBe(want);
  });
  it("turns slashes of a folder name into dashes", () => {
    expect(folderName(" Taxes/2025 ")).toBe("Taxes-2025");
  });
});

describe("the tools' files", () => {
  it("are the selected files in the order they were picked, else the focused file; folders never", () => {
    const a = entry("/h/a.txt");
    const b = entry("/h/b.txt");
    const d = entry("/h/d", { kind: "dir" });
    const all = [a, b, d];
    expect(targetsOf(all, { selected: new Set([b.uri, d.uri, a.uri]), focused: a.uri }).map((e) => e.name)).toEqual(["b.txt", "a.txt"]);
    expect(targetsOf(all, { selected: new Set(), focused: b.uri }).map((e) => e.name)).toEqual(["b.txt"]);
    expect(targetsOf(all, { selected: new Set(), focused: d.uri })).toEqual([]);
  });
});
