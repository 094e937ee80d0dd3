import { describe, expect, it, vi } from "vitest";
import { ATTACH_MAX_BYTES, attachFile, attachedFiles } from "./attachments";

describe("attachments", () => {
  it("refuses a file over 100 MiB without reading it", async () => {
    const text = vi.fn(async () => "x");
    expect(await attachFile({ name: "huge.bin", size: ATTACH_MAX_BYTES + 1, text })).toEqual({ ok: false, error: "“huge.bin” is larger than 100 MiB — not attached." });
    expect(text).not.toHaveBeenCalled();
  });

  it("keeps a readable file and answers its mention", async () => {
    expect(await attachFile({ name: "notes for q3.txt", size: 5, text: async () => "hello" })).toEqual({ ok: true, mention: "@notes_for_q3.txt " });
    expect(attachedFiles().find((f) => f.name === "notes for q3.txt")?.text).toBe("hello");
  });

  it("says why a file could not be read", async () => {
    expect(await attachFile({ name: "a.txt", size: 5, text: async () => Promise.reject(new Error("permission denied")) })).toEqual({
      ok: false,
      error: "Couldn't attach the file — permission denied",
    });
  });
});
