/// <reference types="node" />
// The router's trace file through the real core (halm-console).
import { afterAll, beforeAll, expect, it, vi } from "vitest";
import { quorinTraceTail } from "../commands/files";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { bootRouter, defaultBootDeps } from "./boot";
import { registerAction, resetRouter, routePrompt, routerKernel } from "./lane";
import { setForegroundRunner } from "./seam";
import { recordRouteCorrection } from "./tools";

let shell: ConsoleShell;
beforeAll(async () => {
  shell = await installConsoleShell();
}, 30000);
afterAll(async () => {
  setForegroundRunner(null);
  await shell?.remove();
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
