// Where script functions run in the page: a blob worker inside an invisible
// opaque-origin frame (sandbox="allow-scripts", never allow-same-origin) whose
// own policy allows nothing but its inline boot script, WebAssembly and blob
// workers. The frame is made on first use and replaced when it stops
// answering. Messages carry a mark and a random id and are accepted only from
// that frame's window.

import { createScriptRuntime, type CallMessage, type SandboxWorker, type ScriptRuntime } from "./runtime";
import workerUrl from "./sandboxWorker?worker&url";

const MARK = "halm-sheet-sandbox";
/** How long a new worker has to acknowledge before its frame is replaced. */
const ACK_MS = 1_000;
const FRAME_HTML_PATH = "/sheet-sandbox.html";

interface FrameMessage {
  mark: string;
  id: string;
  type: "ready" | "result" | "crashed";
  result?: unknown;
}

let texts: Promise<{ html: string; source: string }> | null = null;

function loadTexts(): Promise<{ html: string; source: string }> {
  texts ??= Promise.all([fetch(FRAME_HTML_PATH), fetch(workerUrl)]).then(async ([h, w]) => {
    if (!h.ok || !w.ok) throw new Error("sandbox files missing");
    return { html: await h.text(), source: await w.text() };
  });
  texts.catch(() => {
    texts = null;
  });
  return texts;
}

function randomId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

interface Frame {
  el: HTMLIFrameElement;
  id: string;
  loaded: Promise<void>;
}

let frame: Frame | null = null;
let session: FrameSession | null = null;
let listening = false;

function onWindowMessage(e: MessageEvent): void {
  const f = frame;
  if (!f || e.source !== f.el.contentWindow) return;
  const m = e.data as Partial<FrameMessage> | null;
  if (!m || m.mark !== MARK || m.id !== f.id) return;
  session?.receive(m as FrameMessage);
}

function ensureFrame(html: string): Frame {
  if (frame) return frame;
  if (!listening) {
    window.addEventListener("message", onWindowMessage);
    listening = true;
  }
  const el = document.createElement("iframe");
  el.setAttribute("sandbox", "allow-scripts");
  el.setAttribute("aria-hidden", "true");
  el.tabIndex = -1;
  el.title = "";
  el.style.cssText = "position:absolute;width:0;height:0;border:0;visibility:hidden";
  const loaded = new Promise<void>((resolve) => el.addEventListener("load", () => resolve(), { once: true }));
  el.srcdoc = html;
  document.body.appendChild(el);
  frame = { el, id: randomId(), loaded };
  return frame;
}

function replaceFrame(): void {
  frame?.el.remove();
  frame = null;
}

function toFrame(msg: Record<string, unknown>): void {
  const f = frame;
  if (!f) return;
  // The frame's origin is opaque, so it cannot be named as the target.
  f.el.contentWindow?.postMessage({ ...msg, mark: MARK, id: f.id }, "*");
}

/** One worker's life in the frame. */
class FrameSession implements SandboxWorker {
  onmessage: ((message: unknown) => void) | null = null;
  onerror: ((reason: unknown) => void) | null = null;
  readonly announcesReady = true;
  private ready = false;
  private dead = false;
  private queue: CallMessage[] = [];
  private ackTimer: ReturnType<typeof setTimeout> | null = null;

  constructor() {
    void this.start(true);
  }

  private async start(mayReplace: boolean): Promise<void> {
    let t: { html: string; source: string };
    try {
      t = await loadTexts();
    } catch {
      this.fail();
      return;
    }
    if (this.dead) return;
    const f = ensureFrame(t.html);
    await f.loaded;
    if (this.dead) return;
    this.ackTimer = setTimeout(() => {
      if (this.ready || this.dead) return;
      replaceFrame();
      if (mayReplace) void this.start(false);
      else this.fail();
    }, ACK_MS);
    toFrame({ type: "start", source: t.source });
  }

  private fail(): void {
    if (this.dead) return;
    this.onerror?.(new Error("sandbox unavailable"));
  }

  receive(m: FrameMessage): void {
    if (this.dead) return;
    if (m.type === "ready") {
      this.ready = true;
      if (this.ackTimer) clearTimeout(this.ackTimer);
      for (const call of this.queue.splice(0)) toFrame({ type: "call", call });
    } else if (m.type === "result") this.onmessage?.(m.result);
    else if (m.type === "crashed") this.onerror?.(new Error("worker crashed"));
  }

  postMessage(call: CallMessage): void {
    if (this.dead) return;
    if (this.ready) toFrame({ type: "call", call });
    else this.queue.push(call);
  }

  terminate(): void {
    this.dead = true;
    if (this.ackTimer) clearTimeout(this.ackTimer);
    if (session === this) session = null;
    toFrame({ type: "terminate" });
  }
}

/** A worker in the sandbox frame; null where this page cannot make one. */
export function createSandboxFrameWorker(): SandboxWorker | null {
  if (typeof window === "undefined" || typeof document === "undefined" || typeof Worker === "undefined" || typeof fetch === "undefined") return null;
  session?.terminate();
  session = new FrameSession();
  return session;
}

/** The page's script-function runtime: calls go to the sandbox frame's worker. */
export function createSheetScriptRuntime(): ScriptRuntime {
  return createScriptRuntime({ createWorker: createSandboxFrameWorker });
}
