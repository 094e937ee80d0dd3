// The reader of a streamed answer the core pushes over a per-call channel.
// A complete answer ends with the core's end marker; a channel that goes
// quiet without it is a failure even when text arrived, so a cut reply is
// never taken for a finished one.

import { HTTP_STREAM_END } from "../commands/http";
import { Channel, errorText } from "../core/shell";
import { faultFires } from "./faults";

/** How long a finished command may still be followed by a late channel message. */
export const LATE_MESSAGE_GRACE_MS = 1500;
export const NO_EOF_MARKER_TEXT =
  "stream read: the channel ended without the proxy's end-of-stream marker (no_eof_marker)";
export const CUT_TEXT = "stream read: the connection was cut after the first chunk (stream:cut)";
export const UNREACHABLE_TEXT = "error sending request: Connection refused (os error 111) (dispatch:unreachable)";
export const ABORTED_TEXT = "stream read: aborted";

export type StreamEnd = "marker" | "failure";
export type StreamEndReason = "marker" | "no_eof_marker" | "transport" | "aborted";

export interface StreamReader {
  /** Every message but the marker, in order: text pieces, and objects where the command sends them. */
  chunks: AsyncIterable<unknown>;
  failure(): string | null;
  reachedEof(): boolean;
  endedBy(): StreamEnd | null;
  endReason(): StreamEndReason | null;
  streamId: string;
}

export interface StreamOptions {
  signal?: AbortSignal;
  /** Stops the core's side of the stream (called on abort, and when the reader is left early). */
  cancel?: (streamId: string) => Promise<unknown>;
  graceMs?: number;
  streamId?: string;
}

let streamCounter = 0;
export function newStreamId(): string {
  streamCounter += 1;
  return `page-${Date.now().toString(36)}-${streamCounter}`;
}

/**
 * Starts a stream command (`start` gets the channel and the stream id) and
 * answers its reader.
 */
export function openChannelStream(
  start: (channel: Channel<unknown>, streamId: string) => Promise<unknown>,
  opts: StreamOptions = {},
): StreamReader {
  const streamId = opts.streamId ?? newStreamId();
  const grace = opts.graceMs ?? LATE_MESSAGE_GRACE_MS;
  const queue: unknown[] = [];
  let wake: (() => void) | null = null;
  let finished = false;
  let failure: string | null = null;
  let endedBy: StreamEnd | null = null;
  let endReason: StreamEndReason | null = null;
  let markerQueued = false;
  let dropped = false;
  let cancelled = false;

  const poke = () => {
    const w = wake;
    wake = null;
    w?.();
  };
  const channel = new Channel<unknown>((m) => {
    if (dropped) return;
    if (m === HTTP_STREAM_END) markerQueued = true;
    queue.push(m);
    poke();
  });
  const cancelCore = () => {
    if (cancelled || endedBy === "marker") return;
    cancelled = true;
    if (opts.cancel) void opts.cancel(streamId).catch((e) => console.debug("[stream] cancel failed:", errorText(e)));
  };
  const onAbort = () => {
    if (endedBy) return;
    failure = ABORTED_TEXT;
    dropped = true;
    cancelCore();
    finish("failure", "aborted");
    poke();
  };
  const finish = (by: StreamEnd, reason: StreamEndReason) => {
    if (!endedBy) {
      endedBy = by;
      endReason = reason;
    }
    opts.signal?.removeEventListener("abort", onAbort);
    channel.close();
  };
  if (opts.signal?.aborted) onAbort();
  else opts.signal?.addEventListener("abort", onAbort, { once: true });

  if (!endedBy) {
    if (faultFires("dispatch:unreachable")) {
      failure = UNREACHABLE_TEXT;
      finished = true;
    } else {
      start(channel, streamId).then(
        () => {
          finished = true;
          poke();
        },
        (e) => {
          failure = errorText(e);
          finished = true;
          poke();
        },
      );
    }
  }

  const waitForMessage = (ms: number | null) =>
    new Promise<void>((resolve) => {
      let t: ReturnType<typeof setTimeout> | null = null;
      wake = () => {
        if (t) clearTimeout(t);
        resolve();
      };
      if (ms !== null)
        t = setTimeout(() => {
          wake = null;
          resolve();
        }, ms);
    });

  async function* read(): AsyncGenerator<unknown> {
    let bodyChunks = 0;
    try {
      for (;;) {
        if (endedBy) return;
        if (queue.length === 0 && !markerQueued) {
          if (!finished) {
            await waitForMessage(null);
            continue;
          }
          await waitForMessage(grace);
          if (queue.length > 0 || endedBy) continue;
          if (failure === null) {
            failure = NO_EOF_MARKER_TEXT;
            finish("failure", "no_eof_marker");
          } else finish("failure", "transport");
          return;
        }
        const m = queue.shift();
        if (m === HTTP_STREAM_END) {
          finish("marker", "marker");
          return;
        }
        if (m === "" || m === null || m === undefined) continue;
        if (typeof m === "string") bodyChunks += 1;
        yield m;
        if (bodyChunks === 1 && typeof m === "string" && faultFires("stream:cut")) {
          dropped = true;
          queue.length = 0;
          markerQueued = false;
          failure = CUT_TEXT;
          cancelCore();
          finish("failure", "transport");
          return;
        }
      }
    } finally {
      // A reader left early (the caller stopped reading) must not leave the
      // core's stream running and billed.
      if (!endedBy) {
        dropped = true;
        cancelCore();
        finish("failure", "aborted");
      }
    }
  }

  return {
    chunks: { [Symbol.asyncIterator]: read },
    failure: () => failure,
    reachedEof: () => endedBy === "marker",
    endedBy: () => endedBy,
    endReason: () => endReason,
    streamId,
  };
}
