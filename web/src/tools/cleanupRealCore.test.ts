/// <reference types="node" />
// The cleanup scan through the real core: candidates hashed many per call,
// answered the same as hashing each file alone would.
import { createHash } from "node:crypto";
import { mkdirSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { hashFiles, toFileUri } from "../files/bridge";
import { hashFile } from "../files/bridge.test-support";
import { resetGrantedFolders } from "../files/scope";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { fileToolTable } from "./fileTools";

let shell: ConsoleShell;
let docs: string;
const dupes: string[] = [];
const DAY = 86_400;

function write(path: string, bytes: Buffer, ageDays: number) {
  writeFileSync(path, bytes);
  const t = Date.now() / 1000 - ageDays * DAY;
  utimesSync(path, t, t);
}

beforeAll(async () => {
  shell = await installConsoleShell();
  docs = join(shell.home, "Documents");
  // Twenty pairs of identical files (the older copy is the duplicate) and
  // twenty files sharing a size with a pair but not its bytes.
  for (let g = 0; g < 20; g++) {
    const dir = join(docs, `d${g % 3}`);
    mkdirSync(dir, { recursive: true });
    const bytes = Buffer.alloc(1000 + g * 37, g + 1);
    write(join(dir, `pair${g}-new.bin`), bytes, 1);
    write(join(dir, `pair${g}-old.bin`), bytes, 5);
    dupes.push(join(dir, `pair${g}-old.bin`));
    const other = Buffer.from(bytes);
    other[0] = 255;
    write(join(dir, `other${g}.bin`), other, 3);
  }
}, 30000);
afterAll(async () => {
  await shell?.remove();
});
beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  resetGrantedFolders();
});

describe("the cleanup scan on the real core", () => {
  it("hashes many files per call with each file's own digest or error", async () => {
    const paths = [join(docs, "d0", "pair0-new.bin"), join(docs, "d1"), join(docs, "nope.bin"), "/etc/hostname"];
    const got = await hashFiles(paths.map(toFileUri));
    expect(got.map((h) => h.uri)).toEqual(paths.map(toFileUri));
    expect(got[0]).toEqual({ uri: toFileUri(paths[0]!), sha256: await hashFile(toFileUri(paths[0]!)) });
    expect(got[0]!.sha256).toBe(createHash("sha256").update(Buffer.alloc(1000, 1)).digest("hex"));
    expect(got[1]!.error).toMatch(/Is a directory/);
    expect(got[2]!.error).toMatch(/No such file or directory/);
    expect(got[3]!.error).toMatch(/not in any granted scope/);
  });

  it("lists the older copy of each identical pair across batches", async () => {
    let markdown = "";
    const tool = fileToolTable({ openMorph: (m: { markdown?: string }) => void (markdown = m.markdown ?? "") } as never).find(
      (t) => t.def.name === "agent_tools_file_scan_cleanup_both",
    )!;
    const r = JSON.parse((await tool.dispatch({}, {})) as string) as { ok: boolean; scanned: number; candidates: Array<{ kind: string; path: string; reason: string }> };
    expect(r.ok).toBe(true);
    expect(r.scanned).toBe(60);
    const listed = r.candidates.filter((c) => c.kind === "duplicate");
    expect(listed.map((c) => c.path).sort()).toEqual([...dupes].sort());
    for (const c of listed) expect(c.reason).toBe(`identical to ${c.path.split("/").pop()!.replace("-old", "-new")}`);
    expect(markdown).toContain("- Duplicates: 20 (");
  });
});
