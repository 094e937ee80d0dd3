// The file browser's loading, bounded reads, file actions and tool hand-offs
// against the real core, with a recording "halm:run-agent" listener.

import { existsSync, mkdirSync, readdirSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { onDomAction, acted } from "../core/actionBus";
import { useToast } from "../core/toast";
import { resetGrantedFolders, setFileLabel, useFileLabels, type FileEntry } from "../files";
import { fileLabel } from "../files/labels.test-support";
import { setHomeDirForTests } from "../files/bridge.test-support";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { addSpace, askAbout, findRelated, loadGranted, moveTo, newFolder, quickInfoOf, readBounded, removeSpace, rename, runPromptTool, type QuickInfoRead } from "./actions";
import { QuickInfoCache } from "./model";
import { usePromptCanvasStore } from "../prompt";
import { resetPromptCanvas } from "../prompt/store.test-support";

let shell: ConsoleShell;
let docs: string;
const commands: string[] = [];

beforeAll(async () => {
  shell = await installConsoleShell();
  setHomeDirForTests(shell.home);
  resetGrantedFolders();
  docs = join(shell.home, "Documents");
  mkdirSync(join(docs, "proj", ".hidden"), { recursive: true });
  mkdirSync(join(docs, "node_modules"), { recursive: true });
  writeFileSync(join(docs, "proj", "plan.md"), "# Plan\nShip it.\n");
  writeFileSync(join(docs, "proj", "notes.txt"), "call Bob\n");
  writeFileSync(join(docs, "proj", ".hidden", "secret.txt"), "x");
  writeFileSync(join(docs, "node_modules", "dep.js"), "x");
  writeFileSync(join(docs, "old.md"), "old");
  writeFileSync(join(docs, "huge.log"), Buffer.alloc(9 * 1024 * 1024, 97));
  writeFileSync(join(docs, "pic.png"), Buffer.from("89504e470d0a1a0a", "hex"));
  utimesSync(join(docs, "old.md"), new Date(2020, 0, 1), new Date(2020, 0, 1));
  // Which commands reach the core, to show what is never read.
  const inner = window.__halmIpc!.invoke;
  window.__halmIpc!.invoke = (cmd, args) => (commands.push(cmd), inner(cmd, args));
}, 30000);
afterAll(async () => shell?.remove());

const runs: Array<{ prompt: string; selection: string }> = [];
const off = onDomAction<{ prompt: string; selection: string }>("halm:run-agent", (ev) => (runs.push(ev.detail), acted()));
afterEach(() => {
  runs.length = 0;
  commands.length = 0;
});
afterAll(off);

const byName = async () => new Map((await loadGranted()).entries.map((e) => [e.name, e]));
const lastToast = () => useToast.getState().message;

describe("loading the granted folders", () => {
  it("lists files and folders recursively, newest first, without hidden or dependency folders", async () => {
    const r = await loadGranted();
    const names = r.entries.map((e) => e.name);
    expect(names).toEqual(expect.arrayContaining(["proj", "plan.md", "notes.txt", "old.md", "huge.log", "pic.png"]));
    expect(names).not.toContain("secret.txt");
    expect(names).not.toContain("dep.js");
    expect(names.at(-1)).toBe("old.md");
    // Granted folders that do not exist are no failure.
    expect(r.failures).toEqual([]);
  });
});

describe("bounded reads", () => {
  it("refuses a text file over the preview limit without reading it", async () => {
    const e = (await byName()).get("huge.log")!;
    commands.length = 0;
    expect(await readBounded(e)).toEqual({ ok: false, name: "huge.log", reason: "too large to read as text" });
    expect(commands).not.toContain("local_fs_read_file");
  });

  it("names the unreadable files when a tool has nothing to run on", async () => {
    const m = await byName();
    await runPromptTool("tldr", "TL;DR", [m.get("huge.log")!], { read: readBounded, vision: null });
    expect(runs).toEqual([]);
    expect(lastToast()).toBe('Nothing readable to run "TL;DR" on. huge.log — too large to read as text');
  });
});

describe("tool hand-offs", () => {
  it("Summarise over two files sends the prompt with each text framed and the skipped image named", async () => {
    const m = await byName();
    await runPromptTool("summarise", "Summarise", [m.get("plan.md")!, m.get("notes.txt")!, m.get("pic.png")!], { read: readBounded, vision: null });
    expect(runs).toEqual([
      {
        prompt:
          "Summarise these 3 files together in 3-5 bullets, noting overlapping themes:\n- plan.md\n- notes.txt\n- pic.png" +
          "\n\n===== plan.md =====\n# Plan\nShip it.\n\n\n===== notes.txt =====\ncall Bob\n" +
          "\n\n(1 image file(s) skipped — run them alone for visual analysis: pic.png.)",
        selection: "3 files",
      },
    ]);
  });

  it("Compare of two files names both", async () => {
    const m = await byName();
    await runPromptTool("compare", "Compare two", [m.get("plan.md")!, m.get("notes.txt")!], { read: readBounded, vision: null });
    expect(runs[0]!.prompt.startsWith('Compare "plan.md" and "notes.txt". Surface the most important differences')).toBe(true);
  });

  it("images alone go to the vision model, whose answer is the bar's answer to the tool's prompt, or say what is missing", async () => {
    const m = await byName();
    const seen: number[] = [];
    resetPromptCanvas();
    await runPromptTool("tldr", "TL;DR", [m.get("pic.png")!], { read: readBounded, vision: async (_p, imgs) => (seen.push(imgs.length), "a picture") });
    const a = usePromptCanvasStore.getState();
    expect([seen, runs.length, a.active?.status, a.active?.prompt, a.active?.output?.text, a.threadOpen]).toEqual([[1], 0, "accepted", 'One-sentence TL;DR of "pic.png". Max 25 words.', "a picture", true]);

    // A failing model fails the run's card and says why.
    await runPromptTool("tldr", "TL;DR", [m.get("pic.png")!], { read: readBounded, vision: async () => Promise.reject(new Error("hub said 502")) });
    expect([usePromptCanvasStore.getState().active?.status, usePromptCanvasStore.getState().active?.error, lastToast()]).toEqual(["failed", "hub said 502", "Vision failed: hub said 502"]);

    // A run still working keeps the lane: the picture waits, and the user is told.
    let release!: (t: string) => void;
    resetPromptCanvas();
    const first = runPromptTool("tldr", "TL;DR", [m.get("pic.png")!], { read: readBounded, vision: () => new Promise<string>((r) => (release = r)) });
    await new Promise((r) => setTimeout(r, 50));
    expect(usePromptCanvasStore.getState().active?.status).toBe("running");
    await runPromptTool("summarise", "Summarise", [m.get("pic.png")!], { read: readBounded, vision: async () => "second" });
    expect(lastToast()).toBe('A run is still working — wait for it, or say "cancel".');
    release("first");
    await first;
    expect(usePromptCanvasStore.getState().active?.output?.text).toBe("first");

    await runPromptTool("tldr", "TL;DR", [m.get("pic.png")!], { read: readBounded, vision: null });
    expect(lastToast()).toBe("Image analysis needs the Zanu provider — switch in Settings → AI Models.");
  });

  it("Find related lists the other files, same folder first, with the subject's excerpt", async () => {
    const all = (await loadGranted()).entries;
    const plan = all.find((e) => e.name === "plan.md")!;
    await findRelated([plan], all, readBounded);
    const p = runs[0]!.prompt;
    expect(runs[0]!.selection).toBe("plan.md");
    expect(p).toContain(`Candidate files:\n- notes.txt (${docs}/proj/notes.txt)\n- old.md (${docs}/old.md)\n`);
    expect(p.endsWith("\n\n===== plan.md (excerpt) =====\n# Plan\nShip it.\n")).toBe(true);
  });

  it("Ask reads the text files and refuses when none is readable", async () => {
    const m = await byName();
    await askAbout("What is planned?", [m.get("plan.md")!, m.get("pic.png")!], readBounded);
    expect(runs).toEqual([{ prompt: "What is planned?\n\nAnswer using the content of these 1 file(s):\n\n===== plan.md =====\n# Plan\nShip it.\n", selection: "1 files" }]);
    await askAbout("?", [m.get("pic.png")!], readBounded);
    expect(lastToast()).toBe("None of the selected files are readable as text. Try image analysis instead.");
  });
});

describe("file actions", () => {
  it("creates a folder in the first granted folder, slashes as dashes, and refuses dot names", async () => {
    expect(await newFolder("Taxes/2025")).toBe(true);
    expect(existsSync(join(docs, "Taxes-2025"))).toBe(true);
    expect(lastToast()).toBe(`Created "Taxes-2025" — shown in All files (${docs}/Taxes-2025)`);
    expect(await newFolder("..")).toBe(false);
    expect(lastToast()).toBe('Couldn\'t create folder: ".." is not a name');
  });

  it("renames to a free name and moves into a folder", async () => {
    writeFileSync(join(docs, "a.txt"), "a");
    writeFileSync(join(docs, "b.txt"), "b");
    const m = await byName();
    setFileLabel(join(docs, "a.txt"), { color: "blue" });
    expect(await rename(m.get("a.txt")!, "b.txt")).toBe(true);
    expect(lastToast()).toBe('Renamed to "b (2).txt"');
    // The tag goes with the file.
    expect([fileLabel(join(docs, "a.txt")), fileLabel(join(docs, "b (2).txt"))]).toEqual([undefined, { color: "blue" }]);
    expect(await rename(m.get("b.txt")!, "b.txt")).toBe(false);
    expect(await rename(m.get("b.txt")!, "x/y")).toBe(false);
    expect(lastToast()).toBe('Rename failed: a name cannot hold "/"');
    const again = await byName();
    expect(await moveTo([again.get("b.txt")!, again.get("b (2).txt")!], join(docs, "Taxes-2025"))).toBe(true);
    expect(lastToast()).toBe("Moved 2 file(s)");
    expect(readdirSync(join(docs, "Taxes-2025")).sort()).toEqual(["b (2).txt", "b.txt"]);
    expect(fileLabel(join(docs, "Taxes-2025", "b (2).txt"))).toEqual({ color: "blue" });
  });

  it("a move outside the granted folders fails and says so", async () => {
    const m = await byName();
    const e: FileEntry = m.get("old.md")!;
    expect(await moveTo([e], "/tmp")).toBe(false);
    expect(lastToast().startsWith('Move failed:')).toBe(true);
    expect(existsSync(join(docs, "old.md"))).toBe(true);
  });
});

describe("spaces", () => {
  it("removing a custom space keeps its files and clears their space, colours stay", () => {
    addSpace("Clients");
    setFileLabel("/x/a.md", { space: "clients", color: "red" });
    setFileLabel("/x/b.md", { space: "clients" });
    setFileLabel("/x/c.md", { space: "work" });
    removeSpace("clients");
    expect([fileLabel("/x/a.md"), fileLabel("/x/b.md"), fileLabel("/x/c.md")]).toEqual([{ color: "red" }, undefined, { space: "work" }]);
    expect(useFileLabels.getState().customSpaces).not.toContain("clients");
    expect(lastToast()).toBe('Removed space "clients"');
  });
});

describe("quick info", () => {
  it("reads a file once while its modification time stands, again once it changes, and never keeps a failed read", async () => {
    const cache = new QuickInfoCache<QuickInfoRead>(500);
    const m = await byName();
    const plan = m.get("plan.md")!;
    expect(await quickInfoOf(plan, cache)).toEqual({ peek: "# Plan\nShip it.\n", text: "# Plan\nShip it.\n" });
    const first = commands.length;
    expect(first).toBeGreaterThan(0);
    expect(await quickInfoOf(plan, cache)).toMatchObject({ peek: "# Plan\nShip it.\n" });
    expect(commands.length).toBe(first);
    await quickInfoOf({ ...plan, mtime: plan.mtime + 1000 }, cache);
    expect(commands.length).toBeGreaterThan(first);
    const huge = m.get("huge.log")!;
    expect((await quickInfoOf(huge, cache)).peek).toBe("too large to read as text");
    const afterHuge = commands.length;
    await quickInfoOf(huge, cache);
    expect(commands.length).toBeGreaterThan(afterHuge);
  });
});
