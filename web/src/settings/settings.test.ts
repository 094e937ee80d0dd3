import { beforeEach, describe, expect, it, vi } from "vitest";
import { pluralize, registerSettingsResource, settingsMapNodes, type SettingsResource } from "./resources";
import { _resetSettingsForTests } from "./resources.test-support";
import { OFFLINE_CHECK, checkForUpdates, checkForUpdatesWithNotice, installUpdate, phaseText, progressText, useUpdateStore, type UpdaterBackend } from "./updates";
import { _resetUpdatesForTests, _setUpdaterBackendForTests } from "./updates.test-support";

const res = (id: string, label: string, rows: Array<Record<string, unknown>>, extra: Partial<SettingsResource> = {}): SettingsResource => ({
  id,
  label,
  icon: "",
  routeKey: `settings.${id}`,
  description: "",
  schema: {},
  readOnly: false,
  secrets: [],
  columns: [],
  store: { list: () => rows, get: () => undefined, idOf: (r) => String(r.id) },
  ...extra,
});

describe("the settings registry", () => {
  beforeEach(() => _resetSettingsForTests());
  it.each([
    ["Policy", "policies"],
    ["Box", "boxes"],
    ["Key", "keys"],
    ["Match", "matches"],
    ["Day", "days"],
    ["Diagnostics", "diagnostics"],
    ["Metrics", "metrics"],
    ["Status", "statuses"],
  ])("pluralises %s", (w, want) => expect(pluralize(w)).toBe(want));

  it("summarises and lists verbs and phrases per resource", async () => {
    const add = () => {};
    registerSettingsResource(res("policy", "Policy", [{ id: 1 }, { id: 2 }], { store: { list: () => [{ id: 1 }, { id: 2 }], get: () => undefined, idOf: (r) => String(r.id), add }, hasWritePlugin: true }), {
      list: () => 0,
      get: () => 0,
      add: () => 0,
    });
    registerSettingsResource(res("box", "Box", [{ id: 1 }, { id: 2 }], { store: { list: () => [{ id: 1 }, { id: 2 }], get: () => undefined, idOf: (r) => String(r.id), add } }), {
      list: () => 0,
      add: () => 0,
    });
    registerSettingsResource(res("theme", "Theme / Colours", [{ id: 1, name: "Dusk" }], { store: { list: () => [{ name: "Dusk" }], get: () => undefined, idOf: () => "t", labelOf: (r) => String(r.name) } }), { list: () => 0 });
    registerSettingsResource(res("empty", "Empty", []), {});
    registerSettingsResource(res("broken", "Broken", [], { store: { list: () => { throw new Error("x"); }, get: () => undefined, idOf: () => "" } }), {});
    registerSettingsResource(res("settingsmap", "Settings Map", []), {});
    const nodes = await settingsMapNodes();
    expect(nodes.map((n) => [n.label, n.summary])).toEqual([
      ["Box", "2 boxes"],
      ["Broken", "—"],
      ["Empty", "not configured"],
      ["Policy", "2 policies"],
      ["Theme / Colours", "Dusk"],
    ]);
    expect(nodes.find((n) => n.id === "policy")!.verbs).toEqual(["list", "get", "add"]);
    expect(nodes.find((n) => n.id === "box")!.verbs).toEqual(["list"]);
    expect(nodes.find((n) => n.id === "theme")!.reachablePhrases).toEqual(["theme", "colours"]);
  });
});

describe("the update client", () => {
  let calls: string[];
  let online: boolean;
  let result: { version: string } | null;
  let download: UpdaterBackend["download"];
  beforeEach(() => {
    _resetUpdatesForTests();
    calls = [];
    online = true;
    result = { version: "0.11.0" };
    download = async (_rid, onEvent) => {
      onEvent({ event: "Started", data: { contentLength: 3_000_000 } });
      onEvent({ event: "Progress", data: { chunkLength: 1_500_000 } });
      onEvent({ event: "Finished" });
      return { path: "/home/u/.local/share/app.halm.editor/updates/0.11.0/halm.tar.gz" };
    };
    _setUpdaterBackendForTests({
      inShell: () => true,
      online: () => online,
      check: async (t) => {
        calls.push(t);
        return result ? { rid: 1, currentVersion: "0.10.0", version: result.version, date: "", body: "" } : null;
      },
      download: (rid, onEvent) => download(rid, onEvent),
    });
  });

  it("checks, finds an update, downloads it and ends in the manual step", async () => {
    await checkForUpdates(true);
    expect(calls).toEqual(["linux-x86_64"]);
    expect(useUpdateStore.getState()).toMatchObject({ phase: "available", version: "0.11.0" });
    expect(phaseText(useUpdateStore.getState())).toBe("Halm 0.11.0 is available — see the banner to install.");
    await installUpdate();
    expect(useUpdateStore.getState()).toMatchObject({ phase: "manual", received: 1_500_000, total: 3_000_000 });
    expect(useUpdateStore.getState().downloadUrl).toContain("updates/0.11.0/");
    await installUpdate(); // nothing more to do in the manual step
    expect(useUpdateStore.getState().phase).toBe("manual");
  });

  it("an install asked for while the background check runs goes on with what it finds", async () => {
    let answer: () => void = () => {};
    const answered = new Promise<void>((r) => (answer = r));
    _setUpdaterBackendForTests({
      inShell: () => true,
      online: () => true,
      check: async () => {
        await answered;
        return { rid: 1, currentVersion: "0.10.0", version: "0.11.0", date: "", body: "" };
      },
      download: (rid, onEvent) => download(rid, onEvent),
    });
    const background = checkForUpdates(false);
    expect(useUpdateStore.getState().phase).toBe("checking");
    const install = installUpdate();
    answer();
    await Promise.all([background, install]);
    expect(useUpdateStore.getState()).toMatchObject({ phase: "manual", version: "0.11.0" });
  });

  it("reports up to date on a manual check and stays idle on an automatic one", async () => {
    result = null;
    await checkForUpdates(false);
    expect(useUpdateStore.getState().phase).toBe("idle");
    await checkForUpdates(true);
    expect(phaseText(useUpdateStore.getState())).toBe("You're on the latest version.");
  });

  it("tells the result of the shortcut's check in a notice", async () => {
    const said: string[] = [];
    const notify = (t: string) => said.push(t);
    result = null;
    await checkForUpdatesWithNotice(notify);
    expect(said).toEqual(["Checking for updates…", "You're on the latest version."]);
    said.length = 0;
    _setUpdaterBackendForTests({
      inShell: () => true,
      online: () => true,
      check: async () => {
        throw "https required";
      },
      download: (rid, onEvent) => download(rid, onEvent),
    });
    await checkForUpdatesWithNotice(notify);
    expect(said).toEqual(["Checking for updates…", "Update check failed."]);
    expect(useUpdateStore.getState()).toMatchObject({ phase: "error", error: "https required" });
    // A found update is the chip's to show.
    _resetUpdatesForTests();
    said.length = 0;
    _setUpdaterBackendForTests({ inShell: () => true, online: () => true, check: async () => ({ rid: 1, currentVersion: "0.10.0", version: "0.11.0", date: "", body: "" }), download });
    await checkForUpdatesWithNotice(notify);
    expect(said).toEqual(["Checking for updates…"]);
  });

  it("refuses offline without a request", async () => {
    online = false;
    await checkForUpdates(true);
    expect(useUpdateStore.getState()).toMatchObject({ phase: "error", error: OFFLINE_CHECK });
    expect(calls).toEqual([]);
  });

  it("ends a silent download after 30 s", async () => {
    vi.useFakeTimers();
    download = () => new Promise(() => {});
    await checkForUpdates(true);
    const done = installUpdate();
    await vi.advanceTimersByTimeAsync(30000);
    await done;
    expect(useUpdateStore.getState()).toMatchObject({ phase: "error", error: "the download stalled — no bytes for 30 s" });
    vi.useRealTimers();
  });

  it("shows a refused package as the failure", async () => {
    download = async () => {
      throw "the update package failed its signature check (signature: verification failed); nothing was kept";
    };
    await checkForUpdates(true);
    await installUpdate();
    expect(phaseText(useUpdateStore.getState())).toBe(
      "Update failed: the update package failed its signature check (signature: verification failed); nothing was kept",
    );
  });

  it("writes progress in whole megabytes", () => {
    expect(progressText(12_400_000, null)).toBe("12 MB received");
    expect(progressText(5_000_000, 20_000_000)).toBe("5 MB of 20 MB (25%)");
  });
});

describe("opening settings at a section", () => {
  it("lands on the section asked for even when the settings page was not showing yet", async () => {
    const { createElement } = await import("react");
    const { createRoot } = await import("react-dom/client");
    const { act } = await import("react");
    const { openSettings, takeRequestedSettingsSection } = await import("../ops/navigate");
    const { SettingsCanvas } = await import("./SettingsCanvas");
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    const shown = (host: HTMLElement) => host.querySelector(".settings-nav button.on")?.textContent;

    // The error badge and the Diag rail ask before the page exists: the event
    // they send then reaches no one, so the page must still open there.
    openSettings("activity");
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    await act(async () => root.render(createElement(SettingsCanvas)));
    expect(shown(host)).toBe("Diagnostics");
    expect(takeRequestedSettingsSection()).toBeNull();

    // Once showing, a later request moves it; a plain open keeps where it is.
    await act(async () => {
      openSettings("catalog");
    });
    expect(shown(host)).toBe("Catalog");
    await act(async () => {
      openSettings();
    });
    expect(shown(host)).toBe("Catalog");
    await act(async () => root.unmount());
    host.remove();
  });
});
