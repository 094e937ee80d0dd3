#!/usr/bin/env bun
/**
 * halm-mcp-render: a stdio relay to the Halm render bridge.
 *
 * Some MCP hosts can only start a command and speak newline-delimited
 * JSON-RPC over its standard input and output. This relay forwards every line
 * it reads to the loopback MCP endpoint of the running Halm desktop app
 * (http://127.0.0.1:<port>/mcp) with the app's bearer token, and prints the
 * endpoint's answers. It does nothing by itself: when Halm is not running or
 * the bridge is off, each request gets a JSON-RPC error saying what to do.
 *
 * Bridge folder read (the default Halm profile, or $HALM_MCP_BRIDGE_DIR):
 *   Linux and others: $XDG_DATA_HOME/app.halm.editor/mcp-render-bridge
 *                     (else ~/.local/share/app.halm.editor/mcp-render-bridge)
 *   macOS:            ~/Library/Application Support/app.halm.editor/mcp-render-bridge
 *   Windows:          %APPDATA%\app.halm.editor\mcp-render-bridge
 * It holds "token" (the bearer token) and "bridge.json" ({"port": N}).
 *
 * A host configuration entry looks like:
 *
 *   "mcpServers": {
 *     "halm-render": { "command": "bun", "args": ["/absolute/path/to/index.ts"] }
 *   }
 *
 * (Without bun: `npx tsx index.ts`.) Standard output carries only protocol
 * messages; diagnostics go to standard error.
 *
 * On Linux the token is sent only when the socket listening on the bridge's
 * port belongs to this same account, so another user's program that took the
 * port never sees it.
 */

import * as fs from "node:fs";
import * as http from "node:http";
import * as os from "node:os";
import * as path from "node:path";
import { fileURLToPath } from "node:url";

const APP_ID = "app.halm.editor";
const LOG_PREFIX = "[halm-mcp-render] ";

export const DEFAULT_PORT = 9878;
export const MAX_INFLIGHT = 4;
export const ERR_PARSE = -32700;
export const ERR_SERVER = -32000;

type Env = Record<string, string | undefined>;

function envValue(env: Env, name: string): string | undefined {
  const v = env[name];
  return v === undefined || v === "" ? undefined : v;
}

// Tests shorten the forward time-out; nothing else may.
function fetchTimeoutMs(env: Env = process.env): number {
  if (env.HALM_TEST_MODE === "1") {
    const t = Number(envValue(env, "HALM_MCP_RELAY_TEST_TIMEOUT_MS"));
    if (Number.isFinite(t) && t > 0) return t;
  }
  return 35_000;
}
export const FETCH_TIMEOUT_MS = fetchTimeoutMs();

/** The per-user application data folder; an empty variable counts as unset. */
export function appDataBase(platform: string = process.platform, env: Env = process.env,
                            home: string = os.homedir()): string {
  if (platform === "darwin") return path.join(home, "Library", "Application Support");
  if (platform === "win32") return envValue(env, "APPDATA") ?? path.join(home, "AppData", "Roaming");
  return envValue(env, "XDG_DATA_HOME") ?? path.join(home, ".local", "share");
}

/** The bridge folder: $HALM_MCP_BRIDGE_DIR, else the default profile's. */
export function bridgeDir(env: Env = process.env, platform: string = process.platform,
                          home: string = os.homedir()): string {
  return envValue(env, "HALM_MCP_BRIDGE_DIR") ?? path.join(appDataBase(platform, env, home), APP_ID, "mcp-render-bridge");
}

export function readPort(dir: string): number {
  try {
    const port = JSON.parse(fs.readFileSync(path.join(dir, "bridge.json"), "utf8"))?.port;
    if (typeof port === "number" && Number.isFinite(port)) return port;
  } catch {
    // A missing or broken file means the default port.
  }
  return DEFAULT_PORT;
}

export function readToken(dir: string): string | undefined {
  try {
    const t = fs.readFileSync(path.join(dir, "token"), "utf8").trim();
    return t === "" ? undefined : t;
  } catch {
    return undefined;
  }
}

/**
 * The answer key of one parsed message: a batch gives null, an object with an
 * `id` member gives that member (which may be null), anything else gives
 * undefined (a notification: no output line, ever).
 */
export function idOf(msg: unknown): unknown {
  if (Array.isArray(msg)) return null;
  if (msg !== null && typeof msg === "object" && Object.prototype.hasOwnProperty.call(msg, "id")) {
    return (msg as { id: unknown }).id;
  }
  return undefined;
}

export function errorResponse(id: unknown, code: number, message: string): string {
  return JSON.stringify({ jsonrpc: "2.0", id: id === undefined ? null : id, error: { code, message } });
}

export const ENABLE_HINT =
  "Halm isn't reachable on the render bridge. Launch the Halm desktop app and turn on Settings → Memory → " +
  'External MCP clients → "Render views (this app)". The bridge is off by default and only listens while Halm is ' +
  "running.";
export const STALE_TOKEN_HINT =
  "Halm rejected the bearer token (401). It was likely regenerated — re-copy the token / config from Settings → " +
  "Memory → External MCP clients → Render views, and update this client, then restart it.";
export function timeoutHint(ms: number = FETCH_TIMEOUT_MS): string {
  return (
    `Halm did not answer within ${ms / 1000} seconds — the request was abandoned. The app may be stalled, or ` +
    "another process may be squatting the bridge port. Try again, or toggle Settings → Memory → External MCP " +
    "clients → Render views off and on."
  );
}
export const SQUAT_202 =
  "the bridge acknowledged (202) but sent no response for a request expecting one — possible port squatter or " +
  "Halm/shim version skew. Reinstall the shim from Settings.";
export function otherUserHint(port: number): string {
  return (
    `Another user's program is listening on 127.0.0.1:${port}, the port of Halm's render bridge, so the bearer ` +
    "token was not sent. Quit that program (or start Halm under this account) and try again."
  );
}

export type Outcome =
  | { kind: "response"; status: number; body: string }
  | { kind: "failed"; timedOut: boolean }
  | { kind: "other-user"; port: number };

/** The one output line for a forwarded message, or undefined for none. */
export function decideResponse(key: unknown, outcome: Outcome, timeoutMs: number = FETCH_TIMEOUT_MS): string | undefined {
  if (key === undefined) return undefined;
  if (outcome.kind === "other-user") return errorResponse(key, ERR_SERVER, otherUserHint(outcome.port));
  if (outcome.kind === "failed") return errorResponse(key, ERR_SERVER, outcome.timedOut ? timeoutHint(timeoutMs) : ENABLE_HINT);
  const { status } = outcome;
  if (status === 202) return errorResponse(key, ERR_SERVER, SQUAT_202);
  if (status === 401) return errorResponse(key, ERR_SERVER, STALE_TOKEN_HINT);
  const body = outcome.body.trim();
  if (body === "") return errorResponse(key, ERR_SERVER, `Halm returned HTTP ${status} with an empty body.`);
  if (status >= 400 && key !== null) {
    try {
      const parsed = JSON.parse(body);
      if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) && parsed.id === null) {
        parsed.id = key;
        return JSON.stringify(parsed);
      }
    } catch {
      // Not JSON: passed on as it came.
    }
  }
  return body;
}

// ---- who listens on the bridge's port

/** The bytes of one address field of /proc/net/tcp{,6}: 32-bit words as the host stores them. */
function addressBytes(hex: string): number[] {
  const out: number[] = [];
  const le = os.endianness() === "LE";
  for (let w = 0; w < hex.length; w += 8) {
    const word = [0, 2, 4, 6].map((i) => parseInt(hex.slice(w + i, w + i + 2), 16));
    out.push(...(le ? word.reverse() : word));
  }
  return out;
}

/** Whether a listening address takes connections made to 127.0.0.1. */
function reaches127(bytes: number[]): boolean {
  const v4 = bytes.length === 4 ? bytes
    : bytes.slice(0, 10).every((b) => b === 0) && bytes[10] === 0xff && bytes[11] === 0xff ? bytes.slice(12)
    : bytes.every((b) => b === 0) ? [0, 0, 0, 0]
    : undefined;
  if (!v4) return false;
  return (v4[0] === 127 && v4[1] === 0 && v4[2] === 0 && v4[3] === 1) || v4.every((b) => b === 0);
}

/**
 * Who owns the LISTEN sockets that take connections to 127.0.0.1:port, from the
 * texts of /proc/net/tcp and /proc/net/tcp6: "self", "other" (any of them
 * belongs to another account) or "none".
 */
export function listenOwner(tables: string[], port: number, uid: number): "self" | "other" | "none" {
  let self = false;
  for (const table of tables) {
    for (const line of table.split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 8 || f[3] !== "0A") continue;
      const [addr, portHex] = f[1].split(":");
      if (parseInt(portHex, 16) !== port || !reaches127(addressBytes(addr))) continue;
      if (Number(f[7]) !== uid) return "other";
      self = true;
    }
  }
  return self ? "self" : "none";
}

function portOwner(port: number): "self" | "other" | "none" | "unknown" {
  if (typeof process.getuid !== "function") return "unknown";
  const tables: string[] = [];
  for (const f of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    try {
      tables.push(fs.readFileSync(f, "utf8"));
    } catch {
      // A kernel without IPv6 has no tcp6 table.
    }
  }
  if (tables.length === 0) return "unknown";
  return listenOwner(tables, port, process.getuid());
}

// ---- forwarding

function log(message: string): void {
  process.stderr.write(LOG_PREFIX + message + "\n");
}

function post(port: number, body: string, token: string | undefined, timeoutMs: number): Promise<{ status: number; body: string }> {
  return new Promise((resolve, reject) => {
    const headers: Record<string, string> = {
      "content-type": "application/json",
      host: `127.0.0.1:${port}`,
      "content-length": String(Buffer.byteLength(body)),
    };
    if (token !== undefined) headers.authorization = `Bearer ${token}`;
    const req = http.request({ host: "127.0.0.1", port, path: "/mcp", method: "POST", headers, agent: false }, (res) => {
      const chunks: Buffer[] = [];
      res.on("data", (c: Buffer) => chunks.push(c));
      res.on("end", () => {
        clearTimeout(timer);
        resolve({ status: res.statusCode ?? 0, body: Buffer.concat(chunks).toString("utf8") });
      });
      res.on("error", (e) => {
        clearTimeout(timer);
        reject(e);
      });
    });
    const timer = setTimeout(() => {
      const e = new Error(`no answer within ${timeoutMs} ms`);
      e.name = "TimeoutError";
      req.destroy(e);
    }, timeoutMs);
    req.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
    req.end(body);
  });
}

export async function forward(port: number, line: string, token: string | undefined,
                              timeoutMs: number = FETCH_TIMEOUT_MS): Promise<Outcome> {
  const owner = portOwner(port);
  if (owner === "other") return { kind: "other-user", port };
  try {
    const r = await post(port, line, owner === "none" ? undefined : token, timeoutMs);
    return { kind: "response", status: r.status, body: r.body };
  } catch (e) {
    const err = e instanceof Error ? e : new Error(String(e));
    const timedOut = err.name === "TimeoutError";
    log(`${timedOut ? "timed out" : "connect failed"}: ${err.message}`);
    return { kind: "failed", timedOut };
  }
}

// ---- the stdio loop

export function runRelay(dir: string = bridgeDir()): Promise<void> {
  const port = readPort(dir);
  const url = `http://127.0.0.1:${port}/mcp`;
  log(`stdio shim up (target ${url}, token ${readToken(dir) ? "present" : "MISSING — enable the bridge in Halm Settings"})`);

  const queue: string[] = [];
  let inflight = 0;
  let ended = false;
  let finish: () => void = () => {};
  const done = new Promise<void>((resolve) => (finish = resolve));

  const handleLine = async (line: string): Promise<void> => {
    const trimmed = line.trim();
    if (trimmed === "") return;
    let msg: unknown;
    try {
      msg = JSON.parse(trimmed);
    } catch (e) {
      process.stdout.write(errorResponse(null, ERR_PARSE, `parse error: ${(e as Error).message}`) + "\n");
      return;
    }
    const token = readToken(dir);
    const key = idOf(msg);
    const out = decideResponse(key, await forward(port, trimmed, token));
    if (out !== undefined) process.stdout.write(out + "\n");
  };

  const pump = (): void => {
    while (inflight < MAX_INFLIGHT && queue.length > 0) {
      const line = queue.shift() as string;
      inflight += 1;
      handleLine(line)
        .catch((e) => log(`handleLine failed: ${e instanceof Error ? e.message : String(e)}`))
        .finally(() => {
          inflight -= 1;
          pump();
        });
    }
    if (ended && inflight === 0 && queue.length === 0) finish();
  };

  const decoder = new TextDecoder("utf-8");
  let pending = "";
  const take = (text: string): void => {
    pending += text;
    let nl: number;
    while ((nl = pending.indexOf("\n")) >= 0) {
      queue.push(pending.slice(0, nl));
      pending = pending.slice(nl + 1);
    }
    pump();
  };
  process.stdin.on("data", (chunk: Buffer) => take(decoder.decode(chunk, { stream: true })));
  process.stdin.on("end", () => {
    take(decoder.decode());
    if (pending.trim() !== "") queue.push(pending);
    pending = "";
    ended = true;
    pump();
  });
  return done;
}

function runningAsMain(): boolean {
  const meta = import.meta as ImportMeta & { main?: boolean };
  if (typeof meta.main === "boolean") return meta.main;
  const entry = process.argv[1];
  if (!entry) return false;
  try {
    return fs.realpathSync(path.resolve(entry)) === fs.realpathSync(fileURLToPath(import.meta.url));
  } catch {
    return false;
  }
}

if (runningAsMain()) {
  runRelay().catch((err) => {
    log(`fatal: ${err instanceof Error ? err.message : String(err)}`);
    process.exit(1);
  });
}
