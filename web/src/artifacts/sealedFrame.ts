// Every sealed document (artifact views, embeds, captures, the importer's
// sandbox) is mounted here. A srcdoc frame would run under the app page's own
// policy, which never lets an artifact's inline scripts run; so the core keeps
// the document and serves it on a URL of its own ("halm-sealed://frame/…")
// with the document's policy as a response header, to this window only.
//
// The frame is always sandboxed without allow-same-origin: its document has
// an opaque origin, cannot reach the page, its storage or the bridge, and can
// only talk by window messages, which the receiver checks with
// `sourceInsideFrame`.

import { sealedFrameClose, sealedFrameOpen } from "../commands/app";

/** The only sandbox tokens a sealed frame may have: scripts, or nothing at all. */
export type SealedSandbox = "allow-scripts" | "";

export interface SealedDocument {
  /** The whole document the frame shows. */
  html: string;
  /** Its Content-Security-Policy: one line, at most 8 KiB. */
  policy: string;
  /** Default "allow-scripts". */
  sandbox?: SealedSandbox;
}

export interface SealedFrameTransport {
  open(html: string, policy: string): Promise<string>;
  close(url: string): Promise<unknown>;
}

const coreTransport: SealedFrameTransport = { open: sealedFrameOpen, close: sealedFrameClose };

export interface SealedFrameHandle {
  readonly url: string;
  /** Lets the core drop the document and empties the frame unless another document is being mounted in it; safe to call twice. */
  close(): void;
}

const MAX_POLICY_BYTES = 8 * 1024;

/** Why a policy cannot travel as a header, or null when it can. */
export function policyProblem(policy: string): string | null {
  if (/[\r\n]/.test(policy)) return "the policy holds a line break";
  if (new TextEncoder().encode(policy).length > MAX_POLICY_BYTES) return "the policy is over 8 KiB";
  return null;
}

function closeQuietly(transport: SealedFrameTransport, url: string): void {
  transport.close(url).catch(() => {
    // The window may be closing; the core drops its documents with it.
  });
}

// Frames with a mount waiting for the core's answer. A view that shows a new
// document in the same frame closes the old one first (an effect's clean-up
// runs before its next run); emptying the frame then would start a load of
// about:blank that WebKit can let win over the new document's load started
// a moment later, leaving the frame blank. So emptying waits for the end of
// the current task and is skipped when a new document is on its way.
const mounting = new WeakMap<HTMLIFrameElement, number>();
// A closed document left on show for the one on its way, emptied if that one never comes.
const leftShown = new WeakMap<HTMLIFrameElement, string>();

function settle(frame: HTMLIFrameElement): void {
  const n = (mounting.get(frame) ?? 1) - 1;
  if (n > 0) mounting.set(frame, n);
  else mounting.delete(frame);
}

function emptyIfClosed(frame: HTMLIFrameElement, url: string): void {
  if (frame.getAttribute("src") !== url) return;
  if (mounting.has(frame)) leftShown.set(frame, url);
  else frame.removeAttribute("src");
}

/** A mount that will not show its document empties what was left on show for it. */
function dropLeftShown(frame: HTMLIFrameElement): void {
  const stale = leftShown.get(frame);
  if (!stale || mounting.has(frame)) return;
  leftShown.delete(frame);
  emptyIfClosed(frame, stale);
}

/**
 * Holds the frame for a document still being built (a view that reads its
 * media and renders before it mounts): one closed meanwhile stays on show
 * until the new one comes, as it does for a mount already under way. The
 * answer lets go; call it once the mount has started, or when none will.
 */
export function reserveFrame(frame: HTMLIFrameElement): () => void {
  mounting.set(frame, (mounting.get(frame) ?? 0) + 1);
  let held = true;
  return () => {
    if (!held) return;
    held = false;
    settle(frame);
    dropLeftShown(frame);
  };
}

/**
 * Loads the document into the frame under its own policy. The frame's
 * sandbox is set before its source, so the document never runs unsandboxed.
 * When `signal` aborts before the core answers, the document is closed again
 * and the frame is left empty.
 */
export async function mountSealedFrame(
  frame: HTMLIFrameElement,
  doc: SealedDocument,
  options: { transport?: SealedFrameTransport; signal?: AbortSignal } = {},
): Promise<SealedFrameHandle> {
  const transport = options.transport ?? coreTransport;
  const problem = policyProblem(doc.policy);
  if (problem) throw new Error(`sealed frame: ${problem}`);
  frame.setAttribute("sandbox", doc.sandbox ?? "allow-scripts");
  mounting.set(frame, (mounting.get(frame) ?? 0) + 1);
  let url: string;
  try {
    url = await transport.open(doc.html, doc.policy);
  } catch (e) {
    settle(frame);
    dropLeftShown(frame);
    throw e;
  }
  settle(frame);
  if (options.signal?.aborted) {
    closeQuietly(transport, url);
    dropLeftShown(frame);
    throw new DOMException("the sealed frame was unmounted before it opened", "AbortError");
  }
  leftShown.delete(frame);
  frame.src = url;
  let open = true;
  return {
    url,
    close() {
      if (!open) return;
      open = false;
      closeQuietly(transport, url);
      queueMicrotask(() => emptyIfClosed(frame, url));
    },
  };
}

/**
 * True when a message's source window is the frame's own window or one
 * nested at most `maxDepth` parent steps inside it. A window reached from
 * the frame's document by any other path (a popup, a sibling) is not.
 */
export function sourceInsideFrame(frame: HTMLIFrameElement, source: MessageEventSource | null, maxDepth = 8): boolean {
  const own = frame.contentWindow;
  if (!own || !source) return false;
  let w: Window | null = source as Window;
  for (let step = 0; step <= maxDepth && w; step++) {
    if (w === own) return true;
    let up: Window | null;
    try {
      up = w.parent;
    } catch {
      return false;
    }
    if (up === w) return false; // reached a top window
    w = up;
  }
  return false;
}
