import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useAiSettings } from "../ai/settings";
import { installScriptedShell, type ScriptedShell } from "../test/scriptedShell";
import { onLane } from "./lane";
import "./probes";
import { _resetProbesForTests } from "./probes.test-support";
import { installZanuLocal, restartZanuLocal } from "./zanuLocal";

let sh: ScriptedShell | null = null;
afterEach(() => {
  sh?.remove();
  sh = null;
  _resetProbesForTests();
});
beforeEach(() => useAiSettings.setState({ zanuLocalUrl: "" }));

function core(o: { installed?: boolean; models?: object | "down"; installFails?: string } = {}) {
  sh = installScriptedShell({
    zanu_local_install: (a, push) => {
      push(a.onLine as number, { kind: "log", text: "fetching the release" });
      if (o.installFails) throw o.installFails;
      return null;
    },
    zanu_local_installed: () => ({ installed: o.installed ?? true, version: "1.2", bundled_payload: "not-needed" }),
    zanu_get: () => (o.models === "down" ? Promise.reject("GET localhost — the local Zanu daemon is not running") : JSON.stringify(o.models ?? { models: [], asr_runtime_present: true, llm_runtime_present: true })),
    zanu_local_ctl: () => ({ code: 0, stdout: "", stderr: "", timed_out: false, refusal: null }),
  });
}

describe("installing and repairing the daemon", () => {
  it.each([
    ["installed and answering", {}, true, "Zanu Local installed."],
    ["not on disk afterwards", { installed: false }, false, "The installer finished, but Zanu Local is not on this disk — nothing was installed."],
    ["not answering", { models: "down" as const }, false, "Zanu Local was installed, but the daemon is not answering — nothing can use it yet."],
    [
      "without its runtimes",
      { models: { models: [], asr_runtime_present: false, llm_runtime_present: false } },
      false,
      "Zanu Local's hub installed, but its model runtime (Ollama) and speech runtime (whisper-server) is missing — chat and embeddings and voice will not work.",
    ],
    [
      "without the speech runtime",
      { models: { models: [], asr_runtime_present: false, llm_runtime_present: true } },
      false,
      "Zanu Local's hub installed, but its speech runtime (whisper-server) is missing — voice will not work.",
    ],
    ["when the installer fails", { installFails: "the release signature did not verify" }, false, "the release signature did not verify"],
  ])("%s", async (_n, o, ok, text) => {
    core(o);
    const lines: string[] = [];
    const r = await installZanuLocal((l) => lines.push(`${l.kind}:${l.text}`));
    expect([r.ok, r.text]).toEqual([ok, text]);
    expect(lines[0]).toBe("log:fetching the release");
    expect(lines.at(-1)).toBe(`${ok ? "done" : "error"}:${text}`);
    if (!ok) expect(r.action?.label).toBe("Check Zanu Local");
  });

  it("refuses a daemon that is not the app's own", async () => {
    core();
    useAiSettings.setState({ zanuLocalUrl: "https://gpu-box.example:8443" });
    const r = await installZanuLocal();
    expect(r.text).toBe(
      "Watching https://gpu-box.example:8443. Install, Enable and Repair drive the system service at https://localhost:8443, which is a different daemon — so it is not this app’s to press. Point Zanu (local) at that URL in Settings → AI Models if you meant to.",
    );
    expect(sh!.calls.some((c) => c.cmd === "zanu_local_install")).toBe(false);
  });

  it("waits its turn on the control lane: a running restart refuses, a running install is joined", async () => {
    core();
    let release = () => {};
    const held = onLane("restart", () => new Promise<void>((r) => (release = r)));
    expect((await installZanuLocal()).text).toBe("Zanu Local is restarting right now — wait for that to finish, then repair.");
    expect(await restartZanuLocal()).toBe("Zanu Local is already busy (restart) — wait for that to finish.");
    release();
    await held;
    const first = installZanuLocal();
    const second = installZanuLocal();
    expect((await Promise.all([first, second])).map((r) => r.text)).toEqual(["Zanu Local installed.", "Zanu Local installed."]);
    expect(sh!.calls.filter((c) => c.cmd === "zanu_local_install")).toHaveLength(1);
  });
});
