// Any HTTP exchange of the page, streamed through the core.
import { Channel, invoke } from "../core/shell";

export { zanuProxyStreamCancel as proxyHttpStreamCancel } from "./zanu";

/** The first message of a stream: the response's status and headers (names lower-case, repeats joined by ", "). */
export interface HttpStreamHead {
  kind: "head";
  status: number;
  headers: Record<string, string>;
}

/**
 * After the head, each message is the next body piece: text (a character cut
 * between pieces arrives whole in the later one) or, with `responseB64`, the
 * piece's bytes in Base64. A complete body ends with HTTP_STREAM_END; a body
 * piece never equals it.
 */
export type HttpStreamMessage = HttpStreamHead | string;
export const HTTP_STREAM_END = "\n: halm-eof\n";

export interface ProxyHttpStreamArgs {
  method: string;
  /** http or https only. */
  url: string;
  /** Host, Content-Length, Transfer-Encoding and Connection are the core's and refused. */
  headers: Record<string, string>;
  body?: string | null;
  /** `body` holds the request bytes in Base64. */
  bodyB64?: boolean;
  /** Body pieces come as Base64 instead of text. */
  responseB64?: boolean;
  /** Seconds without a byte before the call fails (120 when absent, 1 to 600). */
  idleTimeoutSecs?: number;
  /** Lets `proxyHttpStreamCancel` cut the stream. */
  streamId?: string;
  onChunk: Channel<HttpStreamMessage>;
}

/**
 * Sends one request and streams the response on `onChunk`, whatever its
 * status; redirects come back as they are (the caller follows them). Resolves
 * with null once the end marker has been sent; rejects with "url: ",
 * "method: ", "header: ", "body_b64 decode: ", "send: ", "body: " (an idle
 * time-out among them) or "stream cancelled: " texts.
 */
export const proxyHttpStream = (a: ProxyHttpStreamArgs) => invoke<null>("proxy_http_stream", { ...a });
