// The script-function worker. It runs as a blob worker inside the opaque-origin
// sandbox frame; bodies run in QuickJS (guest.ts), never in this scope. Before
// it takes calls it removes the ways out of its own scope as a further layer.

import variant from "@jitl/quickjs-singlefile-browser-release-sync";
import { newQuickJSWASMModuleFromVariant } from "quickjs-emscripten-core";
import { createGuest, type Guest } from "./guest";
import type { CallMessage, ResultMessage } from "./runtime";

const REMOVED = [
  "fetch", "XMLHttpRequest", "WebSocket", "EventSource", "importScripts", "Worker", "SharedWorker", "BroadcastChannel",
  "MessageChannel", "indexedDB", "caches", "crypto", "navigator", "location", "Request", "Response", "Headers",
  "FormData", "Notification", "close", "postMessage",
];

type Scope = Record<string, unknown> & { onmessage: ((e: MessageEvent) => void) | null; postMessage: (m: unknown) => void };
const scope = self as unknown as Scope;
const post = scope.postMessage.bind(scope);
const pending: CallMessage[] = [];
let guest: Guest | null = null;

function answer(call: CallMessage): void {
  let result: ResultMessage["result"];
  try {
    result = guest!.run(call.def, call.version, call.args);
  } catch (e) {
    // The interpreter itself failed: let the host replace this worker.
    throw e instanceof Error ? e : new Error("sandbox failure");
  }
  post({ type: "result", callId: call.callId, result } satisfies ResultMessage);
}

scope.onmessage = (e: MessageEvent) => {
  const m = e.data as Partial<CallMessage> | null;
  if (!m || m.type !== "call" || typeof m.callId !== "number" || !m.def || !Array.isArray(m.args)) return;
  if (guest) answer(m as CallMessage);
  else pending.push(m as CallMessage);
};

void newQuickJSWASMModuleFromVariant(variant).then((quickjs) => {
  guest = createGuest(quickjs);
  // The host times a call from "ready" on: the interpreter's set-up and warm-up,
  // seconds on a busy machine, come before it rather than inside the first call.
  try {
    guest.prepare();
  } catch {
    // The first call meets the same failure and ends this worker as crashed.
  }
  for (const name of REMOVED) {
    try {
      Object.defineProperty(scope, name, { value: undefined, configurable: false, writable: false });
    } catch {
      // a name this engine does not define
    }
  }
  // The host starts timing calls from here on.
  post({ type: "ready" });
  for (const call of pending.splice(0)) answer(call);
});
