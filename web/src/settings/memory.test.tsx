import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { useToast } from "../core/toast";
import { localStorageMemoryBackend, type MemoryBackend } from "../memory";
import { setMemoryBackend } from "../memory/store.test-support";
import { mountEachTest } from "../test/mount";
import { MemorySettings } from "./Memory";

describe("Settings → Memory", () => {
  const m = mountEachTest();
  let backend: MemoryBackend;

  beforeEach(() => {
    localStorage.clear();
    backend = localStorageMemoryBackend();
    setMemoryBackend(backend);
    useToast.setState({ message: "" });
  });
  afterEach(() => {
    setMemoryBackend(null);
  });

  const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));
  const q = <T extends Element>(sel: string) => m.host.querySelector<T>(sel);
  const button = (label: string) => [...m.host.querySelectorAll("button")].find((b) => b.textContent === label)!;
  const setInput = async (el: HTMLInputElement | HTMLTextAreaElement, value: string) => {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    await act(async () => void el.dispatchEvent(new Event("input", { bubbles: true })));
  };

  it("creates a file with its index line, saves an edit, and deletes only after confirming", async () => {
    await act(async () => m.root.render(<MemorySettings />));
    await settle();
    expect(q(".memory-empty")?.textContent).toMatch(/^No memory yet\./);

    await setInput(q<HTMLInputElement>(".memory-new input")!, "people");
    await act(async () => button("Create").click());
    await settle();
    expect(useToast.getState().message).toBe("Created people.md");
    expect([...m.host.querySelectorAll(".memory-name")].map((e) => e.textContent)).toEqual(["MEMORY.md", "people.md"]);
    expect(await backend.read("MEMORY.md")).toBe("- [People](people.md) — people\n");

    await setInput(q<HTMLTextAreaElement>(".memory-editor textarea")!, "# People\nAda runs the lab.\n");
    await act(async () => button("Save").click());
    await settle();
    expect(useToast.getState().message).toBe("Saved people.md");
    expect(await backend.read("people.md")).toBe("# People\nAda runs the lab.\n");

    await act(async () => button("Delete").click());
    expect(await backend.read("people.md")).not.toBe("");
    await act(async () => button("Confirm delete — can't be undone").click());
    await settle();
    expect(useToast.getState().message).toBe("Deleted people.md");
    expect(await backend.read("people.md")).toBe("");
    expect(await backend.read("MEMORY.md")).toBe("");
  });

  it("refuses a bad name before anything is written", async () => {
    await act(async () => m.root.render(<MemorySettings />));
    await setInput(q<HTMLInputElement>(".memory-new input")!, "my notes");
    await act(async () => button("Create").click());
    expect(useToast.getState().message).toBe("Invalid name: memory name may only contain letters, digits, dash, underscore");
    expect(await backend.list()).toEqual([]);
  });
});
