// The page's one way to the core: shell detection, the plain command call,
// the logged command call, core events and per-call channels.
//
// The shell injects `window.__halmIpc` into the top frame of app-origin
// windows only. Everything here has a defined behaviour without it, because
// the page also runs in a plain browser during development and in tests.

import { recordCommandCall, summarizeArgs } from "./activity";

export interface Transport {
  invoke(cmd: string, args: unknown): Promise<string | Uint8Array>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  channel(handler: (message: unknown) => void): number;
  closeChannel(id: number): void;
}

declare global {
  interface Window {
    __halmIpc?: Transport;
    __halmIpcDeliver?: { event(name: string, payload: unknown): void; channel(id: number, payload: unknown): void };
  }
}

/** True inside the desktop shell; evaluated on every call, never cached. */
export function isShell(): boolean {
  if (typeof window === "undefined") return false;
  if (window.__halmIpc !== undefined) return true;
  try {
    return window.location.protocol === "halm:";
  } catch {
    return false;
  }
}

/** Raised instead of calling the core when no desktop runtime is present. */
export class ShellUnavailableError extends Error {
  readonly command: string;
  constructor(command: string) {
    super(
      `"${command}" needs the Halm desktop runtime, and no desktop runtime is present in this context; ` +
        "gate the call on isShell() or give it a web fallback",
    );
    this.name = "ShellUnavailableError";
    this.command = command;
  }
}

export interface InvokeOptions {
  /** Reserved for the shell's call options (headers of raw calls); unused here. */
  readonly signal?: AbortSignal;
}

function transport(command: string): Transport {
  const t = typeof window === "undefined" ? undefined : window.__halmIpc;
  if (!t) throw new ShellUnavailableError(command);
  return t;
}

/**
 * The shell's plain command call: resolves with the command's JSON value
 * (null for commands that answer nothing; a Uint8Array for a command that
 * answers raw bytes) and rejects with the core's error text, or with an error
 * object when the transport itself failed.
 */
export async function invoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
  _options?: InvokeOptions,
): Promise<T> {
  const answer = await transport(command).invoke(command, args);
  if (answer instanceof Uint8Array) return answer as T;
  return (answer === "" ? null : JSON.parse(answer)) as T;
}

// The diagnostics channel and the shell plug-ins are never logged: logging them
// would log the log.
function unlogged(command: string): boolean {
  return command === "log_to_stderr" || command === "bug_ingest_exception" || command.startsWith("plugin:");
}

/** The logged call: like `invoke`, plus one activity entry when it settles. */
export function shellInvoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
  options?: InvokeOptions,
): Promise<T> {
  if (!isShell()) return Promise.reject(new ShellUnavailableError(command));
  if (unlogged(command)) return invoke<T>(command, args, options);
  const started = Date.now();
  const summary = summarizeArgs(args);
  const call = invoke<T>(command, args, options);
  recordCommandCall(command, summary, call, started);
  return call;
}

/** Text of a rejection: the message of an error object, else the value itself. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

export type Unlisten = () => void;

/**
 * Listens to a core event. The handler receives {payload}; the answer is a
 * promise of the unlisten function (outside the shell a no-op one).
 */
export function listen<T = unknown>(event: string, handler: (e: { payload: T }) => void): Promise<Unlisten> {
  const t = typeof window === "undefined" ? undefined : window.__halmIpc;
  if (!t) return Promise.resolve(() => {});
  const off = t.listen(event, (payload) => handler({ payload: payload as T }));
  return Promise.resolve(off);
}

/**
 * Keeps the unlisten promise of a listener registered inside a view; when the
 * view goes away before the promise resolved, unlistens as soon as it arrives.
 */
export function scopedListen<T = unknown>(event: string, handler: (e: { payload: T }) => void): () => void {
  let gone = false;
  let off: Unlisten | null = null;
  void listen<T>(event, handler).then((u) => {
    if (gone) u();
    else off = u;
  });
  return () => {
    gone = true;
    if (off) off();
  };
}

/**
 * A per-call channel: pass it as a command argument (it serialises to its id);
 * the core's messages reach `onmessage` in the order the core sent them.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage;
    // The shell delivers one channel's messages on its main loop, in order.
    this.id = transport("channel").channel((m) => this.onmessage(m as T));
  }
  close(): void {
    const t = typeof window === "undefined" ? undefined : window.__halmIpc;
    t?.closeChannel(this.id);
  }
  toJSON(): number {
    return this.id;
  }
}

/** The shell's URL for a file on disk: the asset scheme, each path segment encoded. */
export function assetUrl(path: string): string {
  return `asset://localhost${path.split("/").map(encodeURIComponent).join("/")}`;
}
