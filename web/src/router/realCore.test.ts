/// <reference types="node" />
// The router's trace file through the real core (halm-console).
import { afterAll, beforeAll, expect, it, vi } from "vitest";
import { startFakes, type Fakes } from "../../test/fakes";
import { AI_DEFAULTS, useAiSettings } from "../ai/settings";
import { quorinTraceTail } from "../commands/files.test-support";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { bootRouter, defaultBootDeps } from "./boot";
import { registerAction, routePrompt, routerKernel } from "./lane";
import { resetRouter } from "./lane.test-support";
import { setForegroundRunner } from "./seam";
import { recordRouteCorrection } from "./tools";

let shell: ConsoleShell;
let fakes: Fakes;
beforeAll(async () => {
  fakes = await startFakes({ daemon: { dimension: 8 } });
  shell = await installConsoleShell();
}, 30000);
afterAll(async () => {
  setForegroundRunner(null);
  useAiSettings.setState({ ...AI_DEFAULTS });
  await shell?.remove();
  await fakes?.stop();
});

it("writes decisions and corrections as lines of the trace file, a sensitive prompt redacted", async () => {
  vi.spyOn(console, "info").mockImplementation(() => undefined);
  resetRouter();
  localStorage.clear();
  registerAction({
    id: "tasks.show",
    surface: "*",
    label: "Show tasks",
    description: "Shows the open tasks of the user",
    examples: ["show my tasks", "my tasks", "open tasks"],
    flow: "out",
    effects: [{ kind: "read", reversibility: "free" }],
    patterns: [/^show my tasks$/i],
    handler: () => ({ kind: "acted" }),
  });
  expect(await bootRouter({ ...defaultBootDeps(), resolveEmbeddings: async () => ({ embeddings: null, degraded: false }) })).toBe("ready");
  setForegroundRunner(() => undefined);
  await routePrompt("show my tasks", { surface: "home" });
  await routePrompt("remember my api key sk-live-123", { surface: "home" });
  recordRouteCorrection(routerKernel()!, { prompt: "Tasks please", surface: "home", actionId: "tasks.show" });

  let lines: Array<Record<string, unknown>> = [];
  await vi.waitFor(async () => {
    lines = (await quorinTraceTail(10)).map((l) => JSON.parse(l) as Record<string, unknown>);
    expect(lines).toHaveLength(3);
  });
  expect(lines[0]).toMatchObject({ kind: "trace", prompt: "show my tasks", decision: { kind: "dispatch", actionId: "tasks.show" }, registryVersion: expect.stringMatching(/^rv_/) });
  expect(lines[0].id).toMatch(/^t_/);
  expect(lines[1]).toMatchObject({ kind: "trace", prompt: "[redacted]" });
  expect(JSON.stringify(lines)).not.toContain("sk-live");
  expect(lines[2]).toMatchObject({ kind: "correction", promptHash: "tasks please", surface: "home", correctActionId: "tasks.show" });
});

it("boots on the daemon's embedding model when one is pinned and indexes every example with it", async () => {
  const info = vi.spyOn(console, "info").mockImplementation(() => undefined);
  resetRouter();
  localStorage.clear();
  useAiSettings.setState({ ...AI_DEFAULTS, zanuLocalUrl: fakes.urls.daemon!, activeModels: { ...AI_DEFAULTS.activeModels, embedding: "zanu-local:nomic-embed" } });
  registerAction({
    id: "notes.open",
    surface: "*",
    label: "Open notes",
    description: "Opens the notes of the user",
    examples: ["open my notes", "show notes", "go to notes"],
    flow: "in",
    effects: [{ kind: "read", reversibility: "free" }],
    handler: () => ({ kind: "acted" }),
  });
  expect(await bootRouter(defaultBootDeps())).toBe("ready");
  expect(routerKernel()!.embedderMode).toBe("semantic");
  expect(info.mock.calls.map((c) => String(c[0]))).toContainEqual(expect.stringMatching(/^\[quorin\] boot ready in \d+ms \(semantic embeddings\)$/));
  const asked = fakes.daemon
    .log()
    .filter((r) => r.path === "/v1/embeddings")
    .flatMap((r) => [JSON.parse(r.body).input].flat() as string[]);
  expect(asked).toEqual(expect.arrayContaining(["quorin routing embedding probe", "open my notes", "show notes", "go to notes"]));
  expect(localStorage.getItem("halm:embeddings-degraded")).toBeNull();
});
