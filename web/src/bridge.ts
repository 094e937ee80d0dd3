// The page's side of the command surface: commands, core events and per-call
// channels, over the transport the shell injects into app-origin windows.

interface Transport {
  invoke(cmd: string, args: unknown): Promise<string | Uint8Array>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  channel(handler: (message: unknown) => void): number;
  closeChannel(id: number): void;
}

declare global {
  interface Window {
    __halmIpc?: Transport;
  }
}

export function isShell(): boolean {
  return typeof window !== "undefined" && window.__halmIpc !== undefined;
}

function transport(): Transport {
  const t = window.__halmIpc;
  if (!t) throw new Error("not running inside the Halm shell");
  return t;
}

/**
 * Calls a core command; resolves with its JSON result (or, for a command that
 * answers raw bytes, with a Uint8Array), rejects with its error text.
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const answer = await transport().invoke(cmd, args);
  if (answer instanceof Uint8Array) return answer as T;
  return JSON.parse(answer) as T;
}

/** Listens to a core event; the returned function stops listening. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  return transport().listen(event, handler as (p: unknown) => void);
}

/** A per-call channel: pass `channel.id` as a command argument; the core writes to it. */
export class Channel<T = unknown> {
  readonly id: number;
  constructor(onmessage: (message: T) => void) {
    this.id = transport().channel(onmessage as (m: unknown) => void);
  }
  close(): void {
    transport().closeChannel(this.id);
  }
  toJSON(): number {
    return this.id;
  }
}
