/// <reference types="node" />
// See run.sh. The proxied side runs here (the page's McpToolSource over
// proxyFetchFor on halm-console); the direct side in direct.mts, in a child.
import { execFileSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, it } from "vitest";
import { spawnMcpFakes } from "../../web/test/fakes/mcpProcess";
import { installConsoleShell, type ConsoleShell } from "../../web/src/test/consoleInvoke";
import { McpToolSource } from "../../web/src/mcp/source";
import { transportFor } from "../../web/src/mcp/sources";

const ROUNDS = Number(process.env.ROUNDS ?? 5);
const BYTES = 5 * 1024 * 1024;
const here = dirname(fileURLToPath(import.meta.url));
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

let shell: ConsoleShell;
let fakes: Awaited<ReturnType<typeof spawnMcpFakes>>;
beforeAll(async () => {
  fakes = await spawnMcpFakes([{ extraTools: 495 }]);
  shell = await installConsoleShell();
});
afterAll(async () => {
  await shell?.remove();
  await fakes?.stop();
});

it("lists 500 tools and reads a 5 MB answer through the core, beside Node's fetch", async () => {
  const url = fakes.fakes[0].url;
  const direct = JSON.parse(
    execFileSync(join(here, "../../web/node_modules/.bin/tsx"), [join(here, "direct.mts"), url, String(ROUNDS), String(BYTES)], { encoding: "utf8" }),
  ) as { tools: number; size: number; listMs: number; callMs: number };
  const server = { id: "bench", label: "bench", transport: "streamableHttp" as const, url, enabled: true, auth: { kind: "none" as const } };
  const source = new McpToolSource({ id: "bench", transport: () => transportFor(server), timeoutMs: 120000 });
  const list: number[] = [];
  const call: number[] = [];
  let tools = 0;
  let size = 0;
  for (let i = 0; i < ROUNDS; i++) {
    let t = performance.now();
    tools = (await source.list()).length;
    list.push(performance.now() - t);
    t = performance.now();
    const r = await source.call("big_blob", { bytes: BYTES });
    size = ((r.content as Array<{ text: string }>)[0]?.text ?? "").length;
    call.push(performance.now() - t);
  }
  await source.close();
  const proxied = { tools, size, listMs: median(list), callMs: median(call) };
  const total = (x: { listMs: number; callMs: number }) => x.listMs + x.callMs;
  const ratio = total(proxied) / total(direct);
  console.log(
    JSON.stringify({ rounds: ROUNDS, direct, proxied, ratio: Math.round(ratio * 100) / 100, goal: "proxied at most 2x direct", met: ratio <= 2 }, null, 2),
  );
});
