import { beforeEach, describe, expect, it } from "vitest";
import { AUDIT_HARD_CAP, appendAudit, clearAudit, commandCategory, countAudit, readAudit, summarizeArgs, type ActivityEntry } from "./activity";
import { _resetAuditForTests } from "./activity.test-support";
import { ShellUnavailableError, shellInvoke } from "./shell";
import { installFakeShell, settle } from "../test/fakeShell";

function entry(functionId: string, startedAt: number): ActivityEntry {
  return { functionId, triggeredBy: "system", startedAt, finishedAt: startedAt, latencyMs: 0, status: "ok", level: "info" };
}

describe("summarizeArgs", () => {
  it("summarises in key order, masking content keys", () => {
    const s = summarizeArgs({
      path: "/Users/me/Work Files/budget.xlsx",
      limit: 5,
      tags: ["a", "b"],
      opts: { deep: true },
      contentBase64: "AAAA",
    });
    expect(s).toBe("path=budget.xlsx limit=5 tags=[2] opts={…} contentBase64=…");
  });
  it.each([
    [null, ""],
    ["text", ""],
    [[1, 2], ""],
    [{ a: null, b: undefined, c: false }, "c=false"],
    [{ token: "t", secretName: "x", apiKey: null }, "token=… secretName=… apiKey=…"],
    [{ q: `mail bob@example.com ${"f".repeat(64)}` }, "q=mail …@… …"],
    [{ q: "ab ".repeat(20) }, `q=${"ab ".repeat(14).slice(0, 40)}…`],
  ])("%j", (args, want) => {
    expect(summarizeArgs(args)).toBe(want);
  });
  it("cuts the whole summary to 160 characters", () => {
    const args = Object.fromEntries(Array.from({ length: 30 }, (_, i) => [`k${i}`, "v".repeat(30)]));
    expect(summarizeArgs(args)).toHaveLength(160);
  });
});

describe("commandCategory", () => {
  it.each([
    ["agent_search_photos", "agent"],
    ["imap_fetch", "network"],
    ["set_network_mode", "system"],
    ["net_probe", "network"],
    ["local_fs_write_file", "file"],
    ["storage_info", "file"],
    ["watched_dirs_add", "system"],
    ["project_list_dir", "file"],
    ["docs_add_chunk", "system"],
    ["doc_open", "canvas"],
    ["photos_list", "canvas"],
    ["platform_env", "system"],
    ["telemetry_snapshot", "system"],
  ])("%s → %s", (cmd, want) => {
    expect(commandCategory(cmd)).toBe(want);
  });
});

describe("the activity store", () => {
  beforeEach(async () => {
    _resetAuditForTests();
    await clearAudit();
  });

  it("keeps the newest 5000 by start time", async () => {
    // Appended out of time order: the store's order is by startedAt, not by id.
    await appendAudit(entry("oldest", 1));
    for (let i = 0; i < AUDIT_HARD_CAP; i++) await appendAudit(entry(`e${i}`, 1000 + i));
    expect(await countAudit()).toBe(AUDIT_HARD_CAP);
    const oldestFirst = await readAudit({ desc: false, limit: 1 });
    expect(oldestFirst[0].functionId).toBe("e0");
    expect(oldestFirst[0].unsynced).toBe(true);
  }, 60000);

  it("reads the newest entries of a prefix", async () => {
    await appendAudit(entry("invoke.a", 1));
    await appendAudit(entry("invoke.b", 2));
    await appendAudit(entry("invoke.c", 3));
    await appendAudit(entry("invoke.d", 4));
    await appendAudit(entry("canvas.navigate", 5));
    await appendAudit(entry("uncaught.error", 6));
    const r = await readAudit({ functionIdPrefix: "invoke.", limit: 3 });
    expect(r.map((e) => e.functionId)).toEqual(["invoke.d", "invoke.c", "invoke.b"]);
  });
});

describe("shellInvoke", () => {
  beforeEach(async () => {
    _resetAuditForTests();
    await clearAudit();
  });

  it("rejects outside the shell with ShellUnavailableError", async () => {
    const err = await shellInvoke("storage_info").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ShellUnavailableError);
    expect((err as ShellUnavailableError).name).toBe("ShellUnavailableError");
    expect((err as ShellUnavailableError).command).toBe("storage_info");
  });

  it("logs a failed call with the error and the summary, and skips the diagnostics channel", async () => {
    const shell = installFakeShell({
      storage_meta_get: () => Promise.reject("unknown domain: nope"),
      log_to_stderr: () => null,
      "plugin:dialog|message": () => true,
      storage_info: () => ({ domains: [] }),
    });
    try {
      await expect(shellInvoke("storage_meta_get", { domain: "nope", key: "k" })).rejects.toBe("unknown domain: nope");
      await shellInvoke("log_to_stderr", { level: "x", message: "y" });
      await shellInvoke("plugin:dialog|message", { message: "m" });
      await shellInvoke("storage_info");
      await settle();
      const rows = await readAudit();
      expect(rows.map((r) => r.functionId).sort()).toEqual(["invoke.storage_info", "invoke.storage_meta_get"]);
      const failed = rows.find((r) => r.functionId === "invoke.storage_meta_get")!;
      expect(failed).toMatchObject({ category: "error", level: "error", status: "error", triggeredBy: "backend" });
      expect(failed.errorMessage).toBe("unknown domain: nope · domain=nope key=…");
      const ok = rows.find((r) => r.functionId === "invoke.storage_info")!;
      expect(ok).toMatchObject({ category: "file", level: "info", outputSummary: "" });
    } finally {
      shell.remove();
    }
  });
});
