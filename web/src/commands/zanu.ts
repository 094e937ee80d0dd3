// The sibling product (hub, local daemon, installer, control script), voice,
// and the HTTP proxy, upload and model-registry search.
import { Channel, invoke } from "../core/shell";

/** POSTs to a hub URL; resolves with the response body text. */
export const zanuProxy = (a: { url: string; token: string; body: string; contentType?: string; bodyB64?: boolean }) =>
  invoke<string>("zanu_proxy", { ...a });
export const zanuGet = (url: string, token?: string | null) => invoke<string>("zanu_get", { url, token });

/**
 * Streams a hub answer: each message on `onChunk` is the next text; a complete
 * answer ends with HTTP_STREAM_END (./http).
 */
export const zanuProxyStream = (a: {
  url: string;
  token: string;
  body: string;
  contentType?: string;
  streamId?: string;
  onChunk: Channel<string>;
}) => invoke<null>("zanu_proxy_stream", { ...a });
export const zanuProxyStreamCancel = (streamId: string) => invoke<boolean>("zanu_proxy_stream_cancel", { streamId });

export const zanuLocalAdminPost = (path: string, body: string, token: string | null = null) =>
  invoke<string>("zanu_local_admin_post", { token, path, body });
export const zanuLocalAdminDelete = (path: string, token: string | null = null) =>
  invoke<string>("zanu_local_admin_delete", { token, path });

/** Transcribes mono 16-bit samples through the local daemon. */
export const transcribeZanuLocal = (a: { token?: string | null; sampleRate: number; pcm: number[]; prompt?: string | null }) =>
  invoke<string>("transcribe_zanu_local", { ...a });

export interface InstallLine {
  kind: "log" | "error";
  text: string;
}
export const zanuLocalInstall = (onLine: Channel<InstallLine>) => invoke<null>("zanu_local_install", { onLine });
export interface ZanuInstallation {
  installed: boolean;
  version: string | null;
  bundled_payload: string;
}
export const zanuLocalInstalled = () => invoke<ZanuInstallation>("zanu_local_installed");

export interface CtlResult {
  code: number;
  stdout: string;
  stderr: string;
  timed_out: boolean;
  refusal: string | null;
}
/** "restart-force" is refused by the core (its control script has no forced restart); callers read that as the rung being unavailable. */
export const zanuLocalCtl = (verb: "status" | "restart" | "restart-force") => invoke<CtlResult>("zanu_local_ctl", { verb });

export interface HttpReply {
  status: number;
  body: string;
  ok: boolean;
  content_type: string | null;
  headers: Record<string, string>;
}
export const serviceUpload = (a: {
  url: string;
  headers: Record<string, string>;
  filename: string;
  mime: string;
  dataB64: string;
}) => invoke<HttpReply>("service_upload", { ...a });

/** The registry's answer text (JSON with each model's `id` and `downloads`). */
export const hfModelSearch = (query: string, limit?: number | null) => invoke<string>("hf_model_search", { query, limit });

/** Sends the user's daemon URL (or null); answers the URL the core uses (its override wins). */
export const zanuLocalUrlSync = (url: string | null) => invoke<string | null>("zanu_local_url_sync", { url });
