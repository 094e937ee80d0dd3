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
  /** Empties the frame and lets the core drop the document; safe to call twice. */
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
  const url = await transport.open(doc.html, doc.policy);
  if (options.signal?.aborted) {
    closeQuietly(transport, url);
    throw new DOMException("the sealed frame was unmounted before it opened", "AbortError");
  }
  frame.src = url;
  let open = true;
  return {
    url,
    close() {
      if (!open) return;
      open = false;
      if (frame.getAttribute("src") === url) frame.removeAttribute("src");
      closeQuietly(transport, url);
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
