// Diagnostics: exception events, problem reports and their outbox, telemetry.
import { invoke, shellInvoke } from "../core/shell";

// Problem-report and telemetry calls go through the logged call; the
// exception ingest is itself the diagnostics channel and is never logged.

/** One captured exception; `stack` and `build_sha` may be null. */
export interface ExceptionIngest {
  class: string;
  message: string;
  stack: string | null;
  build_sha: string | null;
}

export type OutboxStatus = "queued" | "sending" | "sent" | "failed_permanent";

export interface OutboxRow {
  id: number;
  signature_hash: string;
  status: OutboxStatus;
  attempts: number;
  last_error: string | null;
  last_attempt_at: number | null;
  next_retry_at: number | null;
  created_at: number;
  sent_at: number | null;
}

export interface MetricSummary {
  count: number;
  min: number;
  p50: number;
  p95: number;
  p99: number;
  max: number;
}

export interface TelemetrySnapshot {
  ts: number;
  counters: Record<string, number>;
  /** Null for a gauge that holds NaN or an infinity. */
  gauges: Record<string, number | null>;
  histograms: Record<string, MetricSummary>;
}

/** Records one occurrence; resolves with the exception's signature. */
export function bugIngestException(e: ExceptionIngest): Promise<string> {
  return invoke<string>("bug_ingest_exception", { e });
}

export function bugExceptionCount(sinceMs: number): Promise<number> {
  return shellInvoke<number>("bug_exception_count", { sinceMs });
}

/** Files a user report; resolves with its outbox row id. */
export function bugReportUser(
  cls: string,
  message: string,
  telemetryJson: string | null,
  severity: string | null,
): Promise<number> {
  return shellInvoke<number>("bug_report_user", { class: cls, message, telemetryJson, severity });
}

/** Outbox rows, newest first (50 when `limit` is null). */
export function bugOutboxList(limit: number | null = null): Promise<OutboxRow[]> {
  return shellInvoke<OutboxRow[]>("bug_outbox_list", { limit });
}

/** Deletes every outbox row; resolves with how many. */
export function bugOutboxClear(): Promise<number> {
  return shellInvoke<number>("bug_outbox_clear");
}

export function bugOutboxEndpoint(): Promise<string> {
  return shellInvoke<string>("bug_outbox_endpoint");
}

/** One delivery pass now (nothing is sent while the network posture is offline or unset). */
export function bugOutboxDrainNow(): Promise<null> {
  return shellInvoke<null>("bug_outbox_drain_now");
}

/** The live values of every metric. */
export function telemetrySnapshot(): Promise<TelemetrySnapshot> {
  return shellInvoke<TelemetrySnapshot>("telemetry_snapshot");
}
