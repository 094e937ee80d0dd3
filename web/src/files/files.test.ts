import { describe, expect, it } from "vitest";
import { addRoot, expandRoot, migrateScope, scopeRoots, DEFAULT_ROOTS } from "./scope";
import { entriesOf, isSkippedPath } from "./entry";
import { fsErrorCode, toFileUri } from "./bridge";
import { setFileLabel, useFileLabels } from "./labels";

describe("granted folders", () => {
  it.each([
    ["", false],
    ["/", false],
    ["~", false],
    ["~/", false],
    ["$HOME", false],
    ["  ~  ", false],
    ["~/Documents", false],
    ["~/Documents/", false],
    ["~/Projects", true],
    ["/data/shared/", true],
  ])("adding %j changes the list: %s", (folder, grows) => {
    const after = addRoot(DEFAULT_ROOTS, folder);
    expect(after.length > DEFAULT_ROOTS.length).toBe(grows);
  });

  it.each([
    [{ roots: ["~/Documents/Halm", "~/Work"] }, [...DEFAULT_ROOTS, "~/Work"]],
    [{ roots: ["~/Downloads", "/srv/x"] }, [...DEFAULT_ROOTS, "/srv/x"]],
    [null, [...DEFAULT_ROOTS]],
    [{ roots: ["/", 7, "~/Documents/Halm/"] }, [...DEFAULT_ROOTS]],
  ])("migrates %j", (old, roots) => {
    expect(migrateScope(old, 1).roots).toEqual(roots);
  });

  it("never grants the home folder or a folder holding it", () => {
    expect(scopeRoots("/home/u", ["~/Documents", "~/..", "/home", "~/Notes/../", "~/a/./b/", "/srv/../etc", "~/Documents/", "relative"])).toEqual([
      "/home/u/Documents",
      "/home/u/a/b",
      "/etc",
    ]);
  });

  it("expands roots against the home folder", () => {
    expect(expandRoot("~/Notes", "/home/u/")).toBe("/home/u/Notes");
    expect(expandRoot("$HOME/x", "/home/u")).toBe("/home/u/x");
    expect(expandRoot("/abs", "/home/u")).toBe("/abs");
  });
});

describe("file entries", () => {
  it.each([
    ["/r/a.txt", false],
    ["/r/.git/config", true],
    ["/r/p/node_modules/x.js", true],
    ["/r/p/__pycache__/m.pyc", true],
    ["/r/venv/bin/python", true],
    ["/r/.venv/lib", true],
    ["/r/rust/target/debug/x", true],
    ["/r/web/dist/index.js", true],
    ["/r/c/build/a.o", true],
    ["/r/builds/a.o", false],
    ["/r/.hidden.txt", true],
  ])("%s skipped: %s", (path, skipped) => {
    expect(isSkippedPath(path, "/r")).toBe(skipped);
  });

  it("a root that is itself under a dot folder still lists", () => {
    expect(isSkippedPath("/home/u/.local/share/x/a.txt", "/home/u/.local/share/x")).toBe(false);
  });

  it("maps listings to entries with lower-case extensions for files only", () => {
    const list = entriesOf(
      [
        { name: "Report.PDF", uri: "file:///r/Report.PDF", kind: "file", size: 3, mtime: 1 },
        { name: "pics.d", uri: "file:///r/pics.d", kind: "dir", size: 0, mtime: 1 },
        { name: "x", uri: "file:///r/node_modules/x", kind: "file", size: 1, mtime: 1 },
      ],
      "/r",
    );
    expect(list.map((e) => [e.name, e.ext, e.path, e.scopeRoot])).toEqual([
      ["Report.PDF", "pdf", "/r/Report.PDF", "/r"],
      ["pics.d", "", "/r/pics.d", "/r"],
    ]);
  });
});

describe("the bridge", () => {
  it.each([
    ["/x is not in any granted scope", "OutOfScope"],
    ["No such file or directory (os error 2)", "NotFound"],
    ["file not found", "NotFound"],
    ["Permission denied (os error 13)", "PermissionDenied"],
    ["disk on fire", "IoError"],
  ])("%s → %s", (m, code) => expect(fsErrorCode(m)).toBe(code));

  it.each([
    ["/home/u/a b.txt", "file:///home/u/a b.txt"],
    ["file:///x", "file:///x"],
    ["https://h/x", "https://h/x"],
    ["C:\\Users\\u\\a.txt", "file:///C:/Users/u/a.txt"],
  ])("%s as a URI", (p, uri) => expect(toFileUri(p)).toBe(uri));
});

describe("labels", () => {
  it("adds custom spaces, removes an entry left with neither part", () => {
    setFileLabel("/r/a", { color: "red", space: "Side Project" });
    expect(useFileLabels.getState().labels["/r/a"]).toEqual({ color: "red", space: "side-project" });
    expect(useFileLabels.getState().customSpaces).toEqual(["side-project"]);
    setFileLabel("/r/a", { space: "Work" });
    expect(useFileLabels.getState().customSpaces).toEqual(["side-project"]);
    setFileLabel("/r/a", { color: null, space: null });
    expect(useFileLabels.getState().labels["/r/a"]).toBeUndefined();
  });
});

describe("the asset scope follows the granted folders", () => {
  it("names the granted folders at start and after each change, and not again when they are the same", async () => {
    const { installFakeShell, settle } = await import("../test/fakeShell");
    const { followGrantedFoldersInAssetScope } = await import("./bridge");
    const { setHomeDirForTests } = await import("./bridge.test-support");
    const { grantFolder, removeGrantedFolder, resetGrantedFolders } = await import("./scope");
    resetGrantedFolders();
    setHomeDirForTests("/home/u");
    const shell = installFakeShell({ asset_scope_set_granted: (a) => a.roots });
    const stop = followGrantedFoldersInAssetScope();
    try {
      await settle();
      grantFolder("/srv/shared");
      await settle();
      grantFolder("/srv/shared/");
      await settle();
      removeGrantedFolder("/srv/shared");
      await settle();
      const sent = shell.calls.filter((c) => c.cmd === "asset_scope_set_granted").map((c) => c.args.roots);
      const defaults = ["/home/u/Documents", "/home/u/Desktop", "/home/u/Downloads", "/home/u/Notes"];
      expect(sent).toEqual([defaults, [...defaults, "/srv/shared"], defaults]);
    } finally {
      stop();
      shell.remove();
      setHomeDirForTests(null);
      resetGrantedFolders();
    }
  });
});
