/// <reference types="node" />
// The MCP fakes as a program, for tests whose own process cannot host them
// (a DOM test environment replaces the Fetch classes the SDK server uses) and
// for end-to-end tests in other languages:
//
//   tsx web/test/fakes/mcpMain.ts '[{"oauth":true},{"bearer":"t","remote":true}]'
//
// prints one JSON line, an array of {url, sseUrl, base} in the order given,
// once every fake listens, and stops when its standard input closes. Logs,
// issued tokens and tool changes go over each fake's /__fake/ endpoints.

import { startMcpFake, type McpFakeOptions } from "./mcp";

async function main(): Promise<void> {
  const options = JSON.parse(process.argv[2] ?? "[{}]") as McpFakeOptions[];
  // Registries list the other fakes: they start first, then "{base:N}" in a listing names the N-th one's address.
  const plain = options.map((o) => (o.registry ? null : startMcpFake(o)));
  const started = await Promise.all(plain);
  const fill = (v: unknown): unknown => JSON.parse(JSON.stringify(v).replace(/\{base:(\d+)\}/g, (_, n) => started[Number(n)]?.base ?? ""));
  const fakes = await Promise.all(options.map((o, i) => started[i] ?? startMcpFake({ ...o, registry: fill(o.registry) as unknown[] })));
  process.stdout.write(JSON.stringify(fakes.map((f) => ({ url: f.url, sseUrl: f.sseUrl, base: f.base }))) + "\n");
  process.stdin.resume();
  process.stdin.on("end", () => {
    void Promise.all(fakes.map((f) => f.stop())).then(() => process.exit(0));
  });
}

main().catch((e: unknown) => {
  process.stderr.write(`mcp fakes: ${e instanceof Error ? e.message : String(e)}\n`);
  process.exit(1);
});
