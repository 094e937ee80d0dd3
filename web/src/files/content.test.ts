import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { readFileContent } from "./content";
import { listDir } from "./bridge";
import { setHomeDirForTests } from "./bridge.test-support";
import { resetGrantedFolders } from "./scope";

// The core as the page sees it: a transport answering the local-file commands from a table.
let calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
let answers: Record<string, (args: Record<string, unknown>) => unknown> = {};
beforeEach(() => {
  calls = [];
  setHomeDirForTests("/home/u");
  resetGrantedFolders();
  window.__halmIpc = {
    invoke: async (cmd, args) => {
      calls.push({ cmd, args: args as Record<string, unknown> });
      const f = answers[cmd];
      if (!f) throw new Error(`no answer for ${cmd}`);
      return JSON.stringify(f(args as Record<string, unknown>));
    },
    listen: () => () => {},
    channel: () => 1,
    closeChannel: () => {},
  };
});
afterEach(() => {
  delete window.__halmIpc;
  answers = {};
});

const entry = (name: string) => ({ uri: `file:///home/u/Documents/${name}`, name, ext: name.slice(name.lastIndexOf(".") + 1).toLowerCase() });

describe("readFileContent", () => {
  it("reads text files as UTF-8 and cuts them, marked", async () => {
    answers.local_fs_read_file = (a) => (a.encoding === "utf8" ? "héllo world" : "");
    expect(await readFileContent(entry("a.md"), { max_chars: 5 })).toEqual({ ok: true, kind: "text", name: "a.md", content: "héllo", truncated: true });
    expect(await readFileContent(entry("a.md"))).toMatchObject({ content: "héllo world", truncated: false });
    expect(calls[0]!.args.scopeRoots).toEqual(["/home/u/Documents", "/home/u/Desktop", "/home/u/Downloads", "/home/u/Notes"]);
  });

  it("gives images as data URLs and says which files it cannot read", async () => {
    answers.local_fs_read_file = () => "iVBORw0K";
    expect(await readFileContent(entry("p.PNG"))).toEqual({ ok: true, kind: "image", name: "p.PNG", mime: "image/png", dataUrl: "data:image/png;base64,iVBORw0K" });
    expect(await readFileContent(entry("x.pages"))).toEqual({ ok: false, name: "x.pages", error: ".pages files aren't readable yet" });
  });

  it("a core failure is the answer, not a throw", async () => {
    answers.local_fs_read_file = () => {
      throw new Error("/etc/x is not in any granted scope");
    };
    expect(await readFileContent(entry("a.txt"))).toEqual({ ok: false, name: "a.txt", error: "/etc/x is not in any granted scope" });
  });
});

describe("listing the home folder", () => {
  it("lists the granted roots instead, skipping one that fails", async () => {
    answers.local_fs_list_dir = (a) => {
      if (a.uri === "file:///home/u/Desktop") throw new Error("No such file or directory");
      return a.uri === "file:///home/u/Documents" ? [{ name: "a.txt", uri: "file:///home/u/Documents/a.txt", kind: "file", size: 1, mtime: 1 }] : [];
    };
    expect((await listDir("file:///home/u")).map((e) => e.name)).toEqual(["a.txt"]);
    expect(calls.map((c) => c.args.uri)).not.toContain("file:///home/u");
  });
  it("fails only when every root fails, with the first reason", async () => {
    answers.local_fs_list_dir = () => {
      throw new Error("Permission denied");
    };
    await expect(listDir("file:///home/u/")).rejects.toMatchObject({ code: "IoError", message: "could not read any of your 4 granted folder(s) — Permission denied" });
  });
  it("without the shell, names the command", async () => {
    delete window.__halmIpc;
    await expect(listDir("file:///home/u/Documents")).rejects.toMatchObject({ code: "IoError", message: "local_fs_list_dir needs the Halm desktop app (no shell here)" });
  });
});
