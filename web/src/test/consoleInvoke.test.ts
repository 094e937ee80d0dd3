// The transport over the real console: answers, errors and call overlap.
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { invoke } from "../core/shell";
import { installConsoleShell, type ConsoleShell } from "./consoleInvoke";

describe("installConsoleShell", () => {
  let shell: ConsoleShell;
  beforeEach(async () => {
    shell = await installConsoleShell();
  });
  afterEach(async () => {
    await shell.remove();
  });

  it("answers through the real dispatcher and rejects with the core's text", async () => {
    await invoke("storage_meta_set", { domain: "notes", key: "probe", value: "v1" });
    await expect(invoke("storage_meta_get", { domain: "notes", key: "probe" })).resolves.toBe("v1");
    await expect(invoke("no_such_command")).rejects.toBe("Command no_such_command not found");
    await expect(invoke("set_network_mode", {})).rejects.toBe(
      "invalid args `mode` for command `set_network_mode`: command set_network_mode missing required key mode",
    );
  });

  it("keeps many calls in flight and matches each answer to its call", async () => {
    const keys = Array.from({ length: 20 }, (_, i) => `k${i}`);
    await Promise.all(keys.map((k) => invoke("storage_meta_set", { domain: "notes", key: k, value: k.toUpperCase() })));
    const got = await Promise.all(keys.map((k) => invoke("storage_meta_get", { domain: "notes", key: k })));
    expect(got).toEqual(keys.map((k) => k.toUpperCase()));
  });

  it("removes itself and fails calls made after the console ended", async () => {
    await shell.remove();
    expect(window.__halmIpc).toBeUndefined();
    shell = await installConsoleShell();
    await expect(invoke("storage_meta_get", { domain: "notes", key: "probe" })).resolves.toBeNull();
  });
});
