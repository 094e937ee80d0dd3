import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell } from "../test/fakeShell";
import { DURABLE } from "../core/storage/registry";
import { classifyDurableError, readDurableFile, writeDurableFile } from "./durable";

describe("durable files", () => {
  beforeEach(() => localStorage.clear());

  it.each([
    [Object.assign(new Error("full"), { name: "QuotaExceededError" }), "quota"],
    [Object.assign(new Error("x"), { code: 22 }), "quota"],
    ["write_secret_file /d/x: No space left on device (os error 28)", "quota"],
    [new DOMException("denied", "SecurityError"), "unavailable"],
    [new DOMException("closed", "InvalidStateError"), "unavailable"],
    ["write_secret_file /d/x: Permission denied", "io"],
  ])("classifies %s", (e, want) => expect(classifyDurableError(e)).toBe(want));

  it("outside the shell writes the web key, or is unavailable without one", async () => {
    expect(await writeDurableFile(DURABLE.journal, "{}")).toEqual({ ok: true });
    expect(localStorage.getItem("halm-journal")).toBe("{}");
    expect(await readDurableFile(DURABLE.journal)).toEqual({ ok: true, contents: "{}" });
    const r = await writeDurableFile(DURABLE.zanuBearer, "k");
    expect(r).toEqual({
      ok: false,
      reason: "unavailable",
      detail: "halm-zanu-bearer exists only on the desktop build and there is no desktop runtime here",
    });
  });

  it("never keeps the secrets of mail accounts, service connections or the bearer in page storage", async () => {
    for (const d of [DURABLE.emailAccounts, DURABLE.integrations, DURABLE.zanuBearer]) {
      expect(await writeDurableFile(d, '{"pass":"hunter2","token":"t0k3n"}'), d.file).toMatchObject({ ok: false, reason: "unavailable" });
      expect(await readDurableFile(d), d.file).toEqual({ ok: true, contents: null });
    }
    expect(localStorage.length).toBe(0);
  });

  it("inside the shell goes through the secret-file commands", async () => {
    const files = new Map<string, string>();
    const shell = installFakeShell({
      write_secret_file: (a) => void files.set(a.name as string, a.contents as string),
      read_secret_file: (a) => files.get(a.name as string) ?? null,
    });
    try {
      expect(await readDurableFile(DURABLE.journal)).toEqual({ ok: true, contents: null });
      expect(await writeDurableFile(DURABLE.integrations, '{"a":1}')).toEqual({ ok: true });
      expect(await readDurableFile(DURABLE.integrations)).toEqual({ ok: true, contents: '{"a":1}' });
      expect(localStorage.length).toBe(0);
    } finally {
      shell.remove();
    }
  });

  it("reports a quota failure of the web key", async () => {
    const spy = vi.spyOn(localStorage, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    try {
      const r = await writeDurableFile(DURABLE.journal, "x");
      expect(r).toMatchObject({ ok: false, reason: "quota" });
    } finally {
      spy.mockRestore();
    }
  });
});
