import { beforeEach, describe, expect, it } from "vitest";
import { resetGrantedFolders, type FileEntry } from "../files";
import { setHomeDirForTests } from "../files/bridge.test-support";
import { cleanupReport, formatBytes, hashBatches, scanForCleanup } from "./cleanup";
import { DESTRUCTIVE_REFUSAL, fileToolTable, looksLikeImage, resolveFile } from "./fileTools";
import { freeName } from "./freeName";
import { FILE_TOOLS } from "./fileTools.test-support";

const DAY = 86_400_000;
const NOW = 1_800_000_000_000;
const f = (path: string, size: number, mtime = NOW, kind: "file" | "dir" = "file"): FileEntry => {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  return { uri: `file://${path}`, name, path, ext: dot > 0 ? name.slice(dot + 1).toLowerCase() : "", kind, size, mtime, scopeRoot: "/home/u/Documents" };
};

beforeEach(() => {
  setHomeDirForTests("/home/u");
  resetGrantedFolders();
});

describe("the file argument", () => {
  const known = [f("/home/u/Documents/a.txt", 1), f("/home/u/Desktop/a.txt", 1), f("/home/u/Documents/b.md", 1)];
  it.each([
    ["file:///home/u/Documents/b.md", { path: "/home/u/Documents/b.md", size: 1 }],
    ["b.md", { path: "/home/u/Documents/b.md", size: 1 }],
    ["~/Desktop/a.txt", { path: "/home/u/Desktop/a.txt", size: 1 }],
    ["~/Desktop/new.txt", { path: "/home/u/Desktop/new.txt", size: -1 }],
    ["/tmp/other.txt", { path: "/tmp/other.txt", size: -1 }],
  ])("%s resolves", async (arg, want) => {
    const r = await resolveFile(arg, async () => known);
    expect("entry" in r && { path: r.entry.path, size: r.entry.size }).toEqual(want);
  });

  it("refuses an ambiguous name with its candidates", async () => {
    const r = await resolveFile("a.txt", async () => known);
    expect(r).toEqual({ error: '"a.txt" matches 2 files — use a full path. Candidates: /home/u/Documents/a.txt, /home/u/Desktop/a.txt' });
  });
});

describe("the free name", () => {
  it.each([
    [[], "a.txt"],
    [["a.txt"], "a (2).txt"],
    [["a.txt", "a (2).txt", "a (3).txt"], "a (4).txt"],
  ])("taken %j → %s", async (taken, want) => {
    expect(await freeName("/d", "a.txt", async (p) => taken.map((t) => `/d/${t}`).includes(p))).toBe(want);
  });
  it("keeps a name without extension and gives up after 999", async () => {
    expect(await freeName("/d", "README", async (p) => p === "/d/README")).toBe("README (2)");
    expect(await freeName("/d", "x", async () => true)).toBeNull();
  });
});

describe("the cleanup plan", () => {
  const hashes: Record<string, string> = { "/r/old.jpg": "H1", "/r/new.jpg": "H1", "/r/same-size.bin": "H2", "/r/big-a": "BIG", "/r/big-b": "BIG" };
  const hash = async (batch: readonly FileEntry[]) => batch.map((e) => hashes[e.path] ?? null);

  it("lists junk, the older of identical files, large old files; keeps the newest; sorts by bytes", async () => {
    const plan = await scanForCleanup(
      [
        f("/r/.DS_Store", 6_000),
        f("/r/movie.mp4.part", 2_000_000),
        f("/r/old.jpg", 5_000, NOW - 10 * DAY),
        f("/r/new.jpg", 5_000, NOW - DAY),
        f("/r/same-size.bin", 5_000, NOW - 20 * DAY),
        f("/r/empty-a", 0),
        f("/r/empty-b", 0),
        f("/r/archive.iso", 300 * 1024 * 1024, NOW - 400 * DAY),
        f("/r/fresh.iso", 300 * 1024 * 1024, NOW - 3 * DAY),
        f("/r/dir", 999_999_999, NOW - 999 * DAY, "dir"),
      ],
      { largeBytes: 100 * 1024 * 1024, oldDays: 180, now: NOW, hash },
    );
    expect(plan.candidates.map((c) => [c.kind, c.path, c.reason])).toEqual([
      ["large_old", "/r/archive.iso", "300 MB, untouched 400 days"],
      ["junk", "/r/movie.mp4.part", "temporary/partial file (.part)"],
      ["junk", "/r/.DS_Store", "temporary/partial file (.ds_store)"],
      ["duplicate", "/r/old.jpg", "identical to new.jpg"],
    ]);
    expect(plan.candidates[3]!.keep).toBe("/r/new.jpg");
    expect(plan.scanned).toBe(9);
    expect(plan.byKind.duplicate).toEqual({ count: 1, bytes: 5_000 });
  });

  it.each([
    ["a few files", 10, 100, [10]],
    ["one batch per lane", 1_550, 1_000, [194, 194, 194, 194, 194, 194, 194, 192]],
    ["no batch over 256 files", 3_000, 10, [...Array(11).fill(256), 184]],
    ["no batch over 64 MiB, a larger file alone", 4, 40 * 1024 * 1024, [1, 1, 1, 1]],
  ])("hashes %s in bounded batches, every file once", (_, n, size, want) => {
    const files = Array.from({ length: n }, (_, i) => f(`/r/${i}`, size));
    const batches = hashBatches(files);
    expect(batches.map((b) => b.length)).toEqual(want);
    expect(batches.flat()).toEqual(files);
  });

  it("leaves the files of a failed batch out of the duplicate check", async () => {
    const files = [f("/r/old.jpg", 5_000, NOW - 10 * DAY), f("/r/new.jpg", 5_000, NOW - DAY), f("/r/big-a", 9), f("/r/big-b", 9)];
    const failing = async (batch: readonly FileEntry[]) => {
      if (batch.some((e) => e.path === "/r/big-a")) throw new Error("core gone");
      return batch.map((e) => hashes[e.path] ?? null);
    };
    const plan = await scanForCleanup(files, { largeBytes: 1e12, oldDays: 1, now: NOW, hash: failing });
    expect(plan.candidates).toEqual([]);
  });

  it("does not hash files over the cap", async () => {
    const plan = await scanForCleanup([f("/r/big-a", 50), f("/r/big-b", 50, NOW - DAY)], { hashCap: 10, largeBytes: 1e12, oldDays: 1, now: NOW, hash });
    expect(plan.candidates).toEqual([]);
  });

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10 * 1024, "10 KB"],
    [5 * 1024 ** 3, "5.0 GB"],
    [2048 * 1024 ** 4, "2048 TB"],
  ])("%d bytes are %s", (n, s) => expect(formatBytes(n)).toBe(s));

  it("writes the report with its table and the candidates-only line", async () => {
    const plan = await scanForCleanup([f("/r/a.tmp", 10), f("/r/b.tmp", 20), f("/r/c|d.tmp", 30)], { largeBytes: 1e12, oldDays: 1, now: NOW, hash });
    const md = cleanupReport(plan, 2);
    expect(md.split("\n")[0]).toBe("### Cleanup scan — 60 B reclaimable");
    expect(md).toContain("| Reclaim | Kind | File |");
    expect(md).toContain("| 30 B | Junk | /r/c\\|d.tmp — temporary/partial file (.tmp) |");
    expect(md.endsWith("_Candidates only — nothing deleted (+1 more). Confirm to free space._")).toBe(true);
  });
});

describe("destructive file tools", () => {
  const table = fileToolTable({ openMorph: () => {} });
  it.each([FILE_TOOLS.move, FILE_TOOLS.rename, FILE_TOOLS.trash, FILE_TOOLS.cacheTrash])("%s asks on the card and refuses background runs", async (name) => {
    const e = table.find((t) => t.def.name === name)!;
    expect(e.consent).toEqual({ kind: "card" });
    expect(JSON.parse(String(await e.dispatch({ file: "x", files: ["x"], path: "/x", dest_folder: "/x", new_name: "y" }, { context: "autonomous" })))).toEqual({ ok: false, error: DESTRUCTIVE_REFUSAL });
  });
  it("reads only image bytes as images", () => {
    expect(looksLikeImage(Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d]), "png")).toBe(true);
    expect(looksLikeImage(new TextEncoder().encode("<html>"), "png")).toBe(false);
    expect(looksLikeImage(new TextEncoder().encode("<svg"), "svg")).toBe(false);
  });
});

describe("listing folders", () => {
  const list = fileToolTable({ openMorph: () => {} }).find((t) => t.def.name === FILE_TOOLS.list)!;
  const roots = "~/Documents, ~/Desktop, ~/Downloads, ~/Notes";
  it.each(["~", "~/", "$HOME", "/home/u", "/home/u/", "~/Documents/..", "file:///home/u"])("refuses the home folder itself (%s)", async (folder) => {
    const r = JSON.parse(String(await list.dispatch({ folder }, {})));
    expect(r.error).toBe(`Halm cannot list your home folder itself — a scope that broad would disable the file sandbox, and home is never a granted root. Name a folder inside one of the folders granted in Settings → Storage → Local (${roots}).`);
  });
  it.each(["/etc", "~/Projects", "/home/u/Documents/../.ssh", "relative/path"])("refuses a folder outside the grants (%s)", async (folder) => {
    const r = JSON.parse(String(await list.dispatch({ folder }, {})));
    expect(r).toEqual({
      ok: false,
      error: `"${folder}" is not in a granted folder — this tool lists only folders inside the folders granted in Settings → Storage → Local (${roots}). Give an absolute path (or ~/…) inside one of them.`,
    });
  });
});
