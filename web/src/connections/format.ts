// How the daemon panels print what the daemon reports.

export function sizeText(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  return `${Math.round(bytes / 1e3)} kB`;
}

/** errors / requests: "0%", one decimal below 1 %, else whole; "—" without requests. */
export function errorShareText(errors: number | undefined, requests: number | undefined): string {
  if (!requests) return "—";
  const pct = ((errors ?? 0) / requests) * 100;
  if (pct === 0) return "0%";
  if (pct < 1) return `${pct.toFixed(1)}%`;
  return `${Math.round(pct)}%`;
}

export function lastUsedText(lastUsedMs: number | undefined, now = Date.now()): string {
  if (!lastUsedMs) return "—";
  const s = Math.max(0, (now - lastUsedMs) / 1000);
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

export function uptimeText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${s % 60}s`;
  return `${s}s`;
}

/** The median of a reported figure (a number or {p50, p95}). */
export function median(v: number | { p50?: number } | undefined): number | undefined {
  if (typeof v === "number") return v;
  return typeof v?.p50 === "number" ? v.p50 : undefined;
}
