// The local daemon's admin API. Reads go through zanu_get, writes through the
// admin commands; every call carries token null so the core adds the
// daemon's own key, and path parts are URL-encoded.

import { zanuGet, zanuLocalAdminDelete, zanuLocalAdminPost } from "../commands/zanu";
import { errorText } from "../core/shell";
import { daemonBaseUrl, listLocalZanuModels } from "../ai/daemon";
import { isLoopbackUrl } from "../net/posture";

export { listLocalZanuModels };

export type JobState = "queued" | "downloading" | "verifying" | "done" | "failed" | "cancelled";
export interface ModelJob {
  id: string;
  model: string;
  backend: string;
  state: JobState;
  percent?: number;
  bytes_total?: number;
  error?: string;
}
export const ACTIVE_JOB_STATES: readonly JobState[] = ["queued", "downloading", "verifying"];

export type Percentiles = number | { p50?: number; p95?: number };
export interface ModelTelemetry {
  requests?: number;
  errors?: number;
  decode_tps?: Percentiles;
  prompt_tps?: Percentiles;
  ttft_ms?: Percentiles;
  rtf?: Percentiles;
  ctx_len?: { p50?: number; max?: number };
  last_used_ms?: number;
  window_samples?: number;
}
export interface BackendTelemetry {
  id: string;
  running: boolean;
  healthy: boolean;
  pid: number | null;
  restarts: number;
  last_exit: string | number | null;
  ownership: "supervised" | "external" | "parked";
  waiting_for?: string | null;
}
export interface Telemetry {
  v?: number;
  jobs?: { rows?: ModelJob[]; queue_depth?: number; resume_count?: number; bytes_per_sec?: Record<string, number> };
  backends?: BackendTelemetry[];
  host?: {
    models_dir?: string;
    models_free_bytes?: number;
    models_total_bytes?: number;
    ram_total_bytes?: number;
    ram_available_bytes?: number;
    ram_free_bytes?: number;
    hub_rss_bytes?: number;
    hub_cpu_percent?: number;
  };
  models?: Record<string, ModelTelemetry>;
  requests?: Array<{ ts_ms: number; model: string; principal: string; input_tokens: number; output_tokens: number; latency_ms: number; status: number }>;
  requests_total?: number;
}

export type TelemetryResult =
  | { kind: "ok"; telemetry: Telemetry }
  | { kind: "unsupported"; status: number }
  | { kind: "unreachable"; message: string };

export type BackendRestartResult =
  | { kind: "ran"; body: unknown }
  | { kind: "unavailable"; status: number }
  | { kind: "refused"; status: 409; message: string }
  | { kind: "failed"; message: string };

/** The HTTP status carried by a failure text ("HTTP 404: …", "daemon 409: …"), or null. */
export function httpStatusOfError(e: unknown): number | null {
  const m = /^(?:HTTP|daemon) (\d{3}):/.exec(errorText(e));
  return m ? Number(m[1]) : null;
}

/** The text after a failure's status prefix: the daemon's own words. */
function messageOf(e: unknown): string {
  return errorText(e).replace(/^(?:HTTP|daemon) \d{3}:\s*/, "");
}

const enc = encodeURIComponent;
const get = (path: string) => zanuGet(`${daemonBaseUrl()}${path}`, null);
const parse = (text: string): unknown => (text.trim() === "" ? null : JSON.parse(text));

export async function installLocalZanuModel(backend: string, model: string): Promise<unknown> {
  return parse(await zanuLocalAdminPost("/admin/models/install", JSON.stringify({ backend, model }), null));
}

export async function startModelJob(backend: string, model: string, activate?: boolean): Promise<ModelJob> {
  const body = { backend, model, ...(activate !== undefined ? { activate } : {}) };
  return parse(await zanuLocalAdminPost("/admin/models/jobs", JSON.stringify(body), null)) as ModelJob;
}

export async function listModelJobs(): Promise<ModelJob[]> {
  const v = parse(await get("/admin/models/jobs")) as { jobs?: unknown } | null;
  return Array.isArray(v?.jobs) ? (v!.jobs as ModelJob[]) : [];
}

export async function cancelModelJob(id: string): Promise<void> {
  await zanuLocalAdminDelete(`/admin/models/jobs/${enc(id)}`, null);
}

export async function deleteLocalZanuModel(backend: string, model: string): Promise<void> {
  await zanuLocalAdminDelete(`/admin/models/${enc(backend)}/${enc(model)}`, null);
}

const UNSUPPORTED = new Set([404, 405, 501]);

/** A daemon configured at another host: its admin endpoints are not asked (they answer only on loopback). */
const NOT_HERE = "the configured daemon is not on this machine";

export async function fetchZanuTelemetry(): Promise<TelemetryResult> {
  if (!isLoopbackUrl(daemonBaseUrl())) return { kind: "unreachable", message: NOT_HERE };
  let text: string;
  try {
    text = await get("/admin/telemetry");
  } catch (e) {
    const status = httpStatusOfError(e);
    if (status !== null && UNSUPPORTED.has(status)) return { kind: "unsupported", status };
    return { kind: "unreachable", message: errorText(e) };
  }
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return { kind: "unreachable", message: "the telemetry endpoint returned something that is not JSON" };
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) return { kind: "unreachable", message: "the telemetry endpoint did not return an object" };
  return { kind: "ok", telemetry: v as Telemetry };
}

/** True only when /healthz answered within the budget. */
export async function probeZanuLocalHealthz(budgetMs = 2000): Promise<boolean> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<boolean>((r) => (timer = setTimeout(() => r(false), budgetMs)));
  try {
    return await Promise.race([get("/healthz").then(() => true, () => false), late]);
  } finally {
    clearTimeout(timer);
  }
}

export interface AdminStatus {
  version?: string;
  uptime_seconds?: number;
  hub_pid?: number;
  logs?: { hub?: string; converge?: string; launchd_err?: string };
  [k: string]: unknown;
}

export async function fetchZanuAdminStatus(): Promise<AdminStatus | null> {
  try {
    const v = parse(await get("/admin/status"));
    return v && typeof v === "object" && !Array.isArray(v) ? (v as AdminStatus) : null;
  } catch (e) {
    console.debug("[zanu-local] admin status unavailable:", errorText(e));
    return null;
  }
}

export async function restartZanuBackend(id: string): Promise<BackendRestartResult> {
  try {
    return { kind: "ran", body: parse(await zanuLocalAdminPost(`/admin/backends/${enc(id)}/restart`, "{}", null)) };
  } catch (e) {
    const status = httpStatusOfError(e);
    if (status !== null && UNSUPPORTED.has(status)) return { kind: "unavailable", status };
    if (status === 409) return { kind: "refused", status: 409, message: messageOf(e) };
    return { kind: "failed", message: messageOf(e) };
  }
}
