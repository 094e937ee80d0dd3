/// <reference types="node" />
// The real core behind `window.__halmIpc`, for Vitest: page code calls the
// command bodies of `build/bin/halm-console` (the dispatcher the desktop
// program runs) instead of a fake. Every call goes out as a line with an id,
// so a stream and the call that cancels it run side by side; the console's
// event and channel lines reach listeners and channels as the shell delivers
// them, in the order the core wrote them.
//
//   const shell = await installConsoleShell();
//   try { ...page code... } finally { await shell.remove(); }

import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import type { Transport } from "../core/shell";

/** The profile folder name under the temporary data home, as the console tables use. */
const APP_DIR = "halm-console-test";

export interface ConsoleShellOptions {
  /** Extra environment for the console (HALM_TEST_MODE, ZANU_HOME, …). */
  env?: Record<string, string>;
  /** Another console program than the build's (the HALM_CONSOLE variable, else build/bin). */
  console?: string;
}

export interface ConsoleShell {
  /** The console's temporary HOME; its data, state and cache folders are inside. */
  readonly home: string;
  /** The profile's data folder. */
  readonly dataDir: string;
  /** What the console wrote on standard error so far. */
  stderr(): string;
  /** Every event line so far, in order. */
  readonly events: Array<{ event: string; payload: unknown }>;
  /** Ends the console (its input closes; killed if it lingers), removes the folders and the transport. */
  remove(): Promise<void>;
}

/** The console program the tests run: HALM_CONSOLE, else the build's. */
export function consolePath(): string {
  const fromEnv = process.env.HALM_CONSOLE;
  if (fromEnv) return fromEnv;
  return resolve(dirname(fileURLToPath(import.meta.url)), "../../../build/bin/halm-console");
}

// Consoles still running when the test process exits (a test that failed
// before remove()): killed then, since a call left hanging would keep one alive
// after its input closed.
const running = new Set<ChildProcessWithoutNullStreams>();
let exitHook = false;
function track(child: ChildProcessWithoutNullStreams): void {
  running.add(child);
  child.once("exit", () => running.delete(child));
  if (exitHook) return;
  exitHook = true;
  process.once("exit", () => {
    for (const c of running) c.kill("SIGKILL");
  });
}

interface Waiter {
  resolve(answer: string | Uint8Array): void;
  reject(reason: unknown): void;
}

type AnswerLine = { id?: number; ok?: unknown; ok_bytes?: string; err?: string };

function bytesOf(b64: string): Uint8Array {
  return new Uint8Array(Buffer.from(b64, "base64"));
}

export async function installConsoleShell(options: ConsoleShellOptions = {}): Promise<ConsoleShell> {
  const program = options.console ?? consolePath();
  if (!existsSync(program)) throw new Error(`no console program at ${program}: build the core first (scripts/build)`);
  const home = mkdtempSync(join(tmpdir(), "halm-console-page-"));
  const env: Record<string, string> = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (v === undefined || k.startsWith("XDG_") || k.startsWith("HALM_") || k.startsWith("GIT_")) continue;
    env[k] = v;
  }
  Object.assign(env, {
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_STATE_HOME: join(home, "state"),
    XDG_CACHE_HOME: join(home, "cache"),
    HALM_APP_DIR: APP_DIR,
    ...options.env,
  });

  const child: ChildProcessWithoutNullStreams = spawn(program, [], { env, stdio: ["pipe", "pipe", "pipe"] });
  track(child);
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (d: string) => (stderr += d));
  const exited = new Promise<void>((resolve) => child.once("exit", () => resolve()));
  let gone = false;
  let goneWhy = "";

  const waiters = new Map<number, Waiter>();
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const channels = new Map<number, (m: unknown) => void>();
  const events: ConsoleShell["events"] = [];
  let nextCall = 1;
  let nextChannel = 1;

  const failAll = (why: string) => {
    gone = true;
    goneWhy = why;
    for (const w of waiters.values()) w.reject(new Error(why));
    waiters.clear();
  };
  child.once("exit", (code, signal) =>
    failAll(`the console ended (code ${code ?? "-"}, signal ${signal ?? "-"}): ${stderr.slice(-400)}`),
  );
  child.once("error", (e) => failAll(`the console could not run: ${e.message}`));
  // A write after the console ended is reported through the waiter, not as an
  // unhandled stream error.
  child.stdin.on("error", () => {});

  const lines = createInterface({ input: child.stdout, crlfDelay: Infinity });
  lines.on("line", (line) => {
    let v: Record<string, unknown>;
    try {
      v = JSON.parse(line) as Record<string, unknown>;
    } catch {
      stderr += `[consoleInvoke] unreadable line: ${line}\n`;
      return;
    }
    if (typeof v.event === "string") {
      events.push({ event: v.event, payload: v.payload });
      for (const h of Array.from(listeners.get(v.event) ?? [])) {
        try {
          h(v.payload);
        } catch (e) {
          console.error(e);
        }
      }
      return;
    }
    if (typeof v.channel === "number") {
      const h = channels.get(v.channel);
      if (h) {
        try {
          h(v.payload);
        } catch (e) {
          console.error(e);
        }
      }
      return;
    }
    const a = v as AnswerLine;
    if (typeof a.id !== "number") {
      stderr += `[consoleInvoke] answer without an id: ${line}\n`;
      return;
    }
    const w = waiters.get(a.id);
    if (!w) return;
    waiters.delete(a.id);
    if (typeof a.err === "string") w.reject(a.err);
    else if (typeof a.ok_bytes === "string") w.resolve(bytesOf(a.ok_bytes));
    else w.resolve(JSON.stringify(a.ok === undefined ? null : a.ok));
  });

  const transport: Transport = {
    invoke(cmd: string, args: unknown): Promise<string | Uint8Array> {
      if (gone) return Promise.reject(new Error(goneWhy));
      let line: string;
      const id = nextCall++;
      try {
        line = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject(String(e));
      }
      return new Promise((resolve, reject) => {
        waiters.set(id, { resolve, reject });
        child.stdin.write(line + "\n");
      });
    },
    listen(event: string, handler: (payload: unknown) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = (p: unknown) => handler(p);
      listeners.get(event)!.add(entry);
      return () => listeners.get(event)?.delete(entry);
    },
    channel(handler: (message: unknown) => void): number {
      const id = nextChannel++;
      channels.set(id, handler);
      return id;
    },
    closeChannel(id: number) {
      channels.delete(id);
    },
  };
  const w = window as unknown as { __halmIpc?: Transport };
  w.__halmIpc = transport;

  return {
    home,
    dataDir: join(home, "data", APP_DIR),
    stderr: () => stderr,
    events,
    async remove() {
      if (w.__halmIpc === transport) delete w.__halmIpc;
      child.stdin.end();
      // The console answers what is still running before it exits; a stream
      // left hanging by a test must not hold the run up.
      const kill = setTimeout(() => child.kill("SIGKILL"), 5000);
      if (child.exitCode === null && child.signalCode === null) await exited;
      clearTimeout(kill);
      lines.close();
      rmSync(home, { recursive: true, force: true });
    },
  };
}
