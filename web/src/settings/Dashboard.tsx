// The Diagnostics dashboard. It polls the core only while it is on screen
// and the window is visible: a hidden dashboard costs nothing.

import { useEffect, useRef, useState } from "react";
import { type TelemetrySnapshot, telemetrySnapshot } from "../commands/diagnostics";
import type { IndexerDecision } from "../commands/search";
import { indexerStatus, policyReadAll, storageInfo, type StorageInfo } from "../commands/storage";
import { allDiagEvents, detectAnomalies } from "../core/diagnostics/events";
import {
  agentToolTotals,
  dashboardTiles,
  type DomainPolicyRow,
  type History,
  itemsProcessed,
  perSecond,
  pushHistory,
  ringOf,
  speedMark,
  STREAM_LEN,
  streamLines,
} from "./dashboard";

export const FAST_POLL_MS = 1000;
export const SLOW_POLL_MS = 5000;

/** Runs `fn` now and every `ms` while the document is visible; stops while hidden. */
export function usePollWhileVisible(fn: () => void, ms: number): void {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    let t: ReturnType<typeof setInterval> | null = null;
    const sync = () => {
      const visible = document.visibilityState !== "hidden";
      if (visible && !t) {
        latest.current();
        t = setInterval(() => latest.current(), ms);
      } else if (!visible && t) {
        clearInterval(t);
        t = null;
      }
    };
    sync();
    document.addEventListener("visibilitychange", sync);
    return () => {
      document.removeEventListener("visibilitychange", sync);
      if (t) clearInterval(t);
    };
  }, [ms]);
}

function Sparkline({ values }: { values: number[] | undefined }) {
  if (!values || values.length < 2) return <svg className="spark" width={80} height={20} aria-hidden />;
  const lo = Math.min(...values);
  const span = Math.max(...values) - lo || 1;
  const pts = values.map((v, i) => `${(i / (values.length - 1)) * 80},${18 - ((v - lo) / span) * 16}`).join(" ");
  return (
    <svg className="spark" width={80} height={20} aria-hidden>
      <polyline points={pts} fill="none" stroke="currentColor" strokeWidth={1.5} />
    </svg>
  );
}

function Ring({ p }: { p: DomainPolicyRow }) {
  const { fraction, tone } = ringOf(p);
  const r = 22;
  const c = 2 * Math.PI * r;
  return (
    <div className={`ring ${tone}`} data-domain={p.domain} title={`${p.usage_mb} MB of ${p.cap_mb} MB (${p.cap_status})`}>
      <svg width={56} height={56} aria-hidden>
        <circle cx={28} cy={28} r={r} className="ring-track" fill="none" strokeWidth={6} />
        <circle cx={28} cy={28} r={r} className="ring-fill" fill="none" strokeWidth={6} strokeDasharray={`${fraction * c} ${c}`} transform="rotate(-90 28 28)" />
      </svg>
      <div className="ring-label">
        <strong>{p.domain}</strong>
        <span className="muted">
          {p.usage_mb} / {p.cap_mb} MB
        </span>
      </div>
    </div>
  );
}

const kb = (bytes: number) => (bytes >= 1048576 ? `${(bytes / 1048576).toFixed(1)} MB` : `${Math.round(bytes / 1024)} KB`);

function Bars({ title, rows }: { title: string; rows: Array<{ name: string; p50: number; p95: number; p99: number }> }) {
  const max = Math.max(1, ...rows.map((r) => r.p99));
  return (
    <div className="bars">
      <h3>{title}</h3>
      {rows.length === 0 && <p className="muted">No timings yet.</p>}
      {rows.map((r) => (
        <div key={r.name} className="bar-group" data-metric={r.name}>
          <div className="muted">{r.name}</div>
          {(["p50", "p95", "p99"] as const).map((q) => (
            <div key={q} className="bar-row">
              <span className="bar-q">{q}</span>
              <span className="bar-track">
                <span className="bar" style={{ width: `${(r[q] / max) * 100}%` }} />
              </span>
              <span className="bar-v">{Math.round(r[q])} ms</span>
            </div>
          ))}
        </div>
      ))}
    </div>
  );
}

export function Dashboard() {
  const [snap, setSnap] = useState<TelemetrySnapshot | null>(null);
  const [history, setHistory] = useState<History>({});
  const [totals, setTotals] = useState<number[]>([]);
  const [stream, setStream] = useState<Array<{ id: number; text: string }>>([]);
  const lineId = useRef(0);
  const [info, setInfo] = useState<StorageInfo | null>(null);
  const [policies, setPolicies] = useState<DomainPolicyRow[]>([]);
  const [decision, setDecision] = useState<IndexerDecision | null>(null);
  const prev = useRef<Record<string, number> | null>(null);

  usePollWhileVisible(() => {
    telemetrySnapshot().then(
      (s) => {
        const lines = streamLines(prev.current, s.counters, new Date().toLocaleTimeString());
        prev.current = s.counters;
        setSnap(s);
        setHistory((h) => pushHistory(h, s));
        setTotals((t) => [...t, itemsProcessed(s.counters)].slice(-60));
        if (lines.length) setStream((old) => [...lines.reverse().map((text) => ({ id: ++lineId.current, text })), ...old].slice(0, STREAM_LEN));
      },
      () => {}, // a failed poll keeps the last values
    );
  }, FAST_POLL_MS);
  usePollWhileVisible(() => {
    storageInfo().then(setInfo, () => {});
    policyReadAll().then((p) => Array.isArray(p) && setPolicies(p as DomainPolicyRow[]), () => {});
    indexerStatus().then((d) => setDecision((d as IndexerDecision | null) ?? null), () => {});
  }, SLOW_POLL_MS);

  const anomalies = detectAnomalies(allDiagEvents()).slice(0, 4);
  const events = allDiagEvents().slice(-15).reverse();
  const c = snap?.counters ?? {};
  const items = itemsProcessed(c);
  const speed = speedMark(decision?.mode, perSecond(totals, FAST_POLL_MS));
  const tiles = dashboardTiles(snap, decision);
  const hist = snap?.histograms ?? {};
  const throughput = ["tier1.duration_ms", "embed.duration_ms.photo", "embed.duration_ms.doc_chunk", "embed.duration_ms.email"]
    .filter((k) => hist[k] && hist[k].count > 0)
    .map((k) => ({ name: k, p50: hist[k].p50, p95: hist[k].p95, p99: hist[k].p99 }));
  const agent = agentToolTotals(snap);
  return (
    <div className="dashboard">
      <div className="hero" data-speed={speed}>
        <div className="big" data-testid="items-processed">{items}</div>
        <div className="muted">Items processed since boot</div>
        <span className={`speed-mark ${speed}`} title={`Speed: ${speed}`}>
          {speed === "fast" ? "▲▲" : speed === "normal" ? "▲" : speed === "still" ? "■" : "·"} {speed}
        </span>
        <div className="indexer-mode">
          <strong>{decision?.mode ?? "Full"}</strong> <span className="muted">{decision?.reason || "starting…"}</span>
        </div>
      </div>
      <h3>Events &amp; anomalies</h3>
      {anomalies.length ? (
        <ul>{anomalies.map((a, i) => <li key={i}>{a.summary}</li>)}</ul>
      ) : (
        <p className="muted">No anomalies detected.</p>
      )}
      {events.length ? (
        <ul className="events">{events.map((e, i) => <li key={i}>{`${e.area}·${e.event}`}</li>)}</ul>
      ) : (
        <p className="muted">No events yet — run a prompt to generate diagnostics.</p>
      )}
      <div className="tiles">
        {tiles.map((t) => (
          <div key={t.id} className={`tile ${t.status}`} data-tile={t.id} data-status={t.status} title={t.reason ?? ""}>
            <div className="k">{t.label}</div>
            <div className="v">{t.value}</div>
            <div className="sub muted">{t.sub}</div>
            {t.trend && <Sparkline values={history[t.trend]} />}
          </div>
        ))}
      </div>
      <h3>Storage usage</h3>
      <div className="rings">
        {policies.map((p) => (
          <Ring key={p.domain} p={p} />
        ))}
      </div>
      <table className="storage">
        <tbody>
          {(info?.domains ?? []).map((d) => (
            <tr key={d.domain}>
              <th>{d.domain}</th>
              <td>{kb(d.file_size)}</td>
              <td>{d.row_count_total} rows</td>
              <td>schema v{d.schema_version}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <Bars title="Tier 1 + Embed throughput (1 min)" rows={throughput} />
      <h3>Activity stream (live)</h3>
      {stream.length ? (
        <ul className="events stream">{stream.map((l) => <li key={l.id}>{l.text}</li>)}</ul>
      ) : (
        <p className="muted">waiting for events…</p>
      )}
      <h3>Agent tool surface</h3>
      <div className="tiles">
        <div className="tile"><div className="k">Audit rows (since boot)</div><div className="v">{agent.calls}</div></div>
        <div className="tile"><div className="k">Total tool calls</div><div className="v">{agent.calls}</div></div>
        <div className="tile"><div className="k">Tool failures</div><div className="v">{agent.failures}</div></div>
      </div>
      {agent.p95.map((r) => (
        <div key={r.name} className="bar-row">
          <span className="bar-q">{r.name}</span>
          <span className="bar-track">
            <span className="bar" style={{ width: `${(r.p95 / Math.max(1, agent.p95[0].p95)) * 100}%` }} />
          </span>
          <span className="bar-v">{Math.round(r.p95)} ms p95</span>
        </div>
      ))}
    </div>
  );
}
