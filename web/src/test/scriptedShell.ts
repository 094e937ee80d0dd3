// A stand-in for the shell's transport whose commands can push messages on
// the per-call channels they are given, for page code that reads streams.

type Push = (channelId: number, message: unknown) => void;
export type ScriptedHandler = (args: Record<string, unknown>, push: Push) => unknown;

export interface ScriptedShell {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  push: Push;
  /** Channels the page closed. */
  closed: Set<number>;
  emit(event: string, payload: unknown): void;
  remove(): void;
}

export function installScriptedShell(handlers: Record<string, ScriptedHandler>): ScriptedShell {
  const calls: ScriptedShell["calls"] = [];
  const channels = new Map<number, (m: unknown) => void>();
  const closed = new Set<number>();
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  let nextId = 1;
  const push: Push = (id, message) => {
    if (closed.has(id)) return;
    channels.get(id)?.(message);
  };
  const w = window as unknown as { __halmIpc?: unknown };
  w.__halmIpc = {
    async invoke(cmd: string, args: Record<string, unknown>) {
      // Channels serialise to their ids, as they do on the way to the core.
      const plain = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
      calls.push({ cmd, args: plain });
      const h = handlers[cmd];
      if (!h) throw `Command ${cmd} not found`;
      const v = await h(plain, push);
      return JSON.stringify(v === undefined ? null : v);
    },
    listen(event: string, handler: (p: unknown) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)?.delete(handler);
    },
    channel(handler: (m: unknown) => void) {
      const id = nextId++;
      channels.set(id, handler);
      return id;
    },
    closeChannel(id: number) {
      closed.add(id);
      channels.delete(id);
    },
  };
  return {
    calls,
    push,
    closed,
    emit(event, payload) {
      for (const h of listeners.get(event) ?? []) h(payload);
    },
    remove() {
      delete w.__halmIpc;
    },
  };
}

/** A stream command that sends `pieces` (then the end marker unless `noMarker`) and completes. */
export function streamingCommand(
  pieces: (args: Record<string, unknown>) => unknown[],
  o: { noMarker?: boolean; fail?: string } = {},
): ScriptedHandler {
  return async (args, push) => {
    const ch = args.onChunk as number;
    for (const p of pieces(args)) {
      await Promise.resolve();
      push(ch, p);
    }
    if (o.fail) throw o.fail;
    if (!o.noMarker) push(ch, "\n: halm-eof\n");
    return null;
  };
}
