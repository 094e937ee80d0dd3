// A stand-in for the shell's injected transport, for Vitest.

type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeShell {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  emit(event: string, payload: unknown): void;
  remove(): void;
}

export function installFakeShell(handlers: Record<string, Handler>): FakeShell {
  const calls: FakeShell["calls"] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const w = window as unknown as { __halmIpc?: unknown };
  w.__halmIpc = {
    async invoke(cmd: string, args: Record<string, unknown>) {
      calls.push({ cmd, args });
      const h = handlers[cmd];
      if (!h) throw `Command ${cmd} not found`;
      const v = await h(args);
      return JSON.stringify(v === undefined ? null : v);
    },
    listen(event: string, handler: (p: unknown) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)?.delete(handler);
    },
    channel() {
      return 1;
    },
    closeChannel() {},
  };
  return {
    calls,
    emit(event, payload) {
      for (const h of listeners.get(event) ?? []) h(payload);
    },
    remove() {
      delete w.__halmIpc;
    },
  };
}

/** Lets pending promise callbacks and IndexedDB work run. */
export async function settle(ms = 20): Promise<void> {
  await new Promise((r) => setTimeout(r, ms));
}
