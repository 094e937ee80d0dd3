/// <reference types="node" />
// The MCP fakes in a child process (see mcpMain.ts), with their logs read
// over HTTP from Node's own client.

import { spawn } from "node:child_process";
import { request } from "node:http";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import type { McpFakeLogEntry, McpFakeOptions } from "./mcp";

export interface RemoteMcpFake {
  url: string;
  sseUrl: string;
  base: string;
  log(): Promise<McpFakeLogEntry[]>;
  issued(): Promise<{ access: string[]; refresh: string[] }>;
  addTool(name: string, description?: string): Promise<void>;
}

const here = dirname(fileURLToPath(import.meta.url));

function call(base: string, path: string, body?: unknown): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const req = request(`${base}${path}`, { method: body === undefined ? "GET" : "POST", headers: { "content-type": "application/json" } }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (c) => (text += c));
      res.on("end", () => resolve(text ? JSON.parse(text) : null));
    });
    req.on("error", reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

export async function spawnMcpFakes(options: McpFakeOptions[]): Promise<{ fakes: RemoteMcpFake[]; stop(): Promise<void> }> {
  const tsx = join(here, "..", "..", "node_modules", ".bin", "tsx");
  const child = spawn(tsx, [join(here, "mcpMain.ts"), JSON.stringify(options)], { stdio: ["pipe", "pipe", "inherit"] });
  const line = await new Promise<string>((resolve, reject) => {
    const rl = createInterface({ input: child.stdout });
    rl.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`mcp fakes exited (${code})`)));
  });
  const urls = JSON.parse(line) as Array<{ url: string; sseUrl: string; base: string }>;
  const fakes = urls.map((u) => ({
    ...u,
    log: () => call(u.base, "/__fake/log") as Promise<McpFakeLogEntry[]>,
    issued: () => call(u.base, "/__fake/issued") as Promise<{ access: string[]; refresh: string[] }>,
    addTool: async (name: string, description?: string) => void (await call(u.base, "/__fake/tools", { name, description })),
  }));
  return {
    fakes,
    stop: () =>
      new Promise<void>((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once("exit", () => resolve());
        child.stdin.end();
        setTimeout(() => child.kill("SIGKILL"), 5000).unref();
      }),
  };
}
