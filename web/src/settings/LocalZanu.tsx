// Settings → AI Models: the local daemon's offerings (its models, downloads
// and per-model performance, and a registry search) and its diagnostics
// (health, the watchdog's verdict, backends, host figures and logs).

import { useEffect, useRef, useState } from "react";
import { hfModelSearch, zanuLocalInstalled } from "../commands/zanu";
import { daemonBaseUrl, ownsDaemon, type LocalModel, type LocalModels } from "../ai/daemon";
import { useAiSettings } from "../ai/settings";
import {
  ACTIVE_JOB_STATES,
  cancelModelJob,
  deleteLocalZanuModel,
  errorShareText,
  fetchZanuAdminStatus,
  fetchZanuTelemetry,
  installWithNotice,
  isEmbeddingModel,
  laneBusy,
  lastUsedText,
  listLocalZanuModels,
  listModelJobs,
  median,
  onLaneChange,
  probeZanuLocalHealthz,
  restartZanuBackend,
  restartZanuLocal,
  sizeText,
  startModelJob,
  useDaemonInstall,
  startZanuWatchdog,
  uptimeText,
  type AdminStatus,
  type ModelJob,
  type Telemetry,
  type TelemetryResult,
  type Tier,
  type WatchdogSnapshot,
} from "../connections";
import { errorText, isShell } from "../core/shell";
import { toast } from "../core/toast";
import { egressAllowed, isLoopbackUrl } from "../net/posture";

const hostOf = (url: string) => {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
};

/**
 * Runs `load` now and again once `every()` has passed; the wait is taken in
 * steps of at most 5 s so a change of pace (a download starting) is seen soon.
 */
function usePoll(load: () => Promise<void>, every: () => number, deps: unknown[] = []): void {
  const loadRef = useRef(load);
  loadRef.current = load;
  const everyRef = useRef(every);
  everyRef.current = every;
  useEffect(() => {
    let stop = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let since = 0;
    const step = async (now: boolean) => {
      if (now) {
        await loadRef.current().catch(() => undefined);
        since = 0;
      }
      if (stop) return;
      const wait = Math.max(0, Math.min(everyRef.current() - since, 5000));
      timer = setTimeout(() => {
        since += wait;
        void step(since >= everyRef.current());
      }, wait);
    };
    void step(true);
    return () => {
      stop = true;
      clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
}

export function LocalZanuPanels() {
  return (
    <>
      <OfferingsPanel />
      <DiagnosticsPanel />
    </>
  );
}

// ---- offerings ----

function rateText(m: LocalModel, t: Telemetry | null): string {
  const perf = t?.models?.[m.name];
  if (!perf || !perf.window_samples) return "—";
  if (m.backend === "asr") {
    const rtf = median(perf.rtf);
    return rtf === undefined ? "—" : `${rtf.toFixed(2)}×`;
  }
  const tps = median(perf.decode_tps);
  return tps === undefined ? "—" : `${Math.round(tps)}`;
}

function Sparkline({ points }: { points: number[] }) {
  if (points.length < 3) return null;
  const max = Math.max(...points, 1);
  const w = 60;
  const h = 16;
  const d = points.map((p, i) => `${((i / (points.length - 1)) * w).toFixed(1)},${(h - (p / max) * h).toFixed(1)}`).join(" ");
  return (
    <svg width={w} height={h} className="sparkline" aria-hidden>
      <polyline points={d} fill="none" stroke="currentColor" strokeWidth="1" />
    </svg>
  );
}

function telemetryAbsence(t: TelemetryResult | null): string | null {
  if (!t || t.kind === "ok") return null;
  if (t.kind === "unsupported")
    return `Per-model performance (tok/s, TTFT, error rate) is not reported by this Zanu Local version — it answered HTTP ${t.status} for /admin/telemetry. It arrives with a daemon update, which rides a Halm release.`;
  return `Per-model performance (tok/s, TTFT, error rate) is unknown right now — the telemetry endpoint did not answer (${t.message}). This says nothing about the daemon's version.`;
}

export function OfferingsPanel() {
  const base = daemonBaseUrl();
  const paused = !isLoopbackUrl(base) && !egressAllowed("llm-remote");
  const [list, setList] = useState<LocalModels | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [jobs, setJobs] = useState<ModelJob[]>([]);
  const [tele, setTele] = useState<TelemetryResult | null>(null);
  const [confirm, setConfirm] = useState<string | null>(null);
  const history = useRef(new Map<string, number[]>());
  const hadActive = useRef(false);

  const installed = useDaemonInstall((s) => s.installed);
  const loadModels = async () => {
    try {
      setList(await listLocalZanuModels());
      setFailure(null);
    } catch (e) {
      setFailure(errorText(e));
      // A daemon that does not answer may never have been installed: that is said plainly, not as a fault.
      if (isShell() && isLoopbackUrl(base))
        await zanuLocalInstalled().then(
          (r) => useDaemonInstall.setState({ installed: r.installed, version: r.version }),
          () => undefined,
        );
    }
  };
  useEffect(() => {
    if (!paused) void loadModels();
  }, [paused, base]);

  const active = jobs.some((j) => ACTIVE_JOB_STATES.includes(j.state));
  usePoll(
    async () => {
      if (paused) return;
      const [j, t] = await Promise.all([listModelJobs().catch(() => [] as ModelJob[]), fetchZanuTelemetry()]);
      setJobs(j);
      setTele(t);
      if (t.kind === "ok") {
        for (const [name, m] of Object.entries(t.telemetry.models ?? {})) {
          const v = median(m.decode_tps) ?? median(m.rtf);
          if (v === undefined) continue;
          const h = history.current.get(name) ?? [];
          history.current.set(name, [...h, v].slice(-120));
        }
      }
      const nowActive = j.some((x) => ACTIVE_JOB_STATES.includes(x.state));
      if (hadActive.current && !nowActive) void loadModels();
      hadActive.current = nowActive;
    },
    () => (active ? 2000 : 15_000),
    [paused, base],
  );

  if (paused)
    return (
      <section className="zanu-panel" aria-label="Local Zanu — offerings">
        <h3>Local Zanu — offerings</h3>
        <p>Local-model offerings are paused in the current network mode (the daemon is remote). Switch to Online, or point zanu-local at a localhost URL.</p>
      </section>
    );
  const t = tele?.kind === "ok" ? tele.telemetry : null;
  const notInstalled = installed === false && isLoopbackUrl(base);
  const use = (m: LocalModel) => {
    const role = m.backend === "asr" ? "voice" : isEmbeddingModel(m) ? "embedding" : "intelligent";
    useAiSettings.setState((s) => ({ activeModels: { ...s.activeModels, [role]: `zanu-local:${m.name}` } }));
    toast(`${m.name} is now used for ${role} through Zanu (local).`, 2500);
  };
  const remove = (m: LocalModel) => {
    if (m.backend === "asr" && m.active) {
      toast("This is the active voice model — activate another one first.", 4000);
      return;
    }
    if (confirm !== m.name) {
      setConfirm(m.name);
      setTimeout(() => setConfirm((c) => (c === m.name ? null : c)), 4000);
      return;
    }
    setConfirm(null);
    void deleteLocalZanuModel(m.backend, m.name).then(loadModels, (e) => toast(`Could not remove ${m.name}: ${errorText(e)}`, 4000));
  };
  const install = (backend: string, model: string) =>
    void startModelJob(backend, model).then(
      (job) => setJobs((j) => [...j.filter((x) => x.id !== job.id), job]),
      (e) => toast(`Could not install ${model}: ${errorText(e)}`, 4000),
    );
  return (
    <section className="zanu-panel" aria-label="Local Zanu — offerings">
      <h3>Local Zanu — offerings</h3>
      {failure && notInstalled && (
        <p data-zanu-absent>
          Zanu Local is not installed on this machine. It runs models and voice on this computer; the other providers work without it.{" "}
          <button type="button" onClick={() => void installWithNotice()}>
            Install Zanu Local
          </button>
        </p>
      )}
      {failure && !notInstalled && <p className="error">Local Zanu unreachable: {failure} — is the daemon running on {hostOf(base)}?</p>}
      {list && !list.asr_runtime_present && (
        <p className="muted">
          {ownsDaemon()
            ? "ASR runtime not installed — press Repair in Zanu Local diagnostics below; the bundled converger installs it. Voice models install from here afterwards."
            : "ASR runtime not installed on this daemon — voice models cannot run on it."}
        </p>
      )}
      <RegistrySearch onInstall={(model) => install("llm", model)} />
      {jobs.length > 0 && (
        <ul className="zanu-jobs">
          {jobs.map((j) => (
            <li key={j.id} data-job-state={j.state}>
              <strong>{j.model}</strong>{" "}
              {j.state === "downloading" && (
                <>
                  <progress max={100} value={j.percent ?? 0} />{" "}
                  <span>
                    {Math.round(j.percent ?? 0)}% of {j.bytes_total ? sizeText(j.bytes_total) : "?"}
                  </span>{" "}
                </>
              )}
              <span className="muted">{j.state}</span>
              {j.error && <span className="error"> {j.error}</span>}
              {ACTIVE_JOB_STATES.includes(j.state) && (
                <button
                  type="button"
                  onClick={() =>
                    void cancelModelJob(j.id).then(
                      () => setJobs((all) => all.map((x) => (x.id === j.id ? { ...x, state: "cancelled" } : x))),
                      (e) => toast(`Could not cancel ${j.model}: ${errorText(e)}`, 4000),
                    )
                  }
                >
                  Cancel
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {list && (
        <table className="ai-table zanu-models">
          <thead>
            <tr>
              <th>Model</th>
              <th>Kind</th>
              <th>Size</th>
              <th>Status</th>
              <th>tok/s · ×RTF</th>
              <th>TTFT</th>
              <th>Errors</th>
              <th>Last used</th>
              <th />
              <th />
            </tr>
          </thead>
          <tbody>
            {list.models.map((m) => {
              const perf = t?.models?.[m.name];
              const ttft = median(perf?.ttft_ms);
              return (
                <tr key={`${m.backend}/${m.name}`}>
                  <td>{m.name}</td>
                  <td>{m.kind ?? m.backend}</td>
                  <td>{sizeText(m.size)}</td>
                  <td>{m.active ? "active" : m.installed ? "installed" : "available"}</td>
                  <td>{rateText(m, t)}</td>
                  <td>{ttft !== undefined && perf?.window_samples ? `${Math.round(ttft)} ms` : "—"}</td>
                  <td>{errorShareText(perf?.errors, perf?.requests)}</td>
                  <td>{lastUsedText(perf?.last_used_ms)}</td>
                  <td>
                    <Sparkline points={history.current.get(m.name) ?? []} />
                  </td>
                  <td>
                    {!m.installed && (m.installable ?? true) && (
                      <button type="button" onClick={() => install(m.backend, m.name)}>
                        Install
                      </button>
                    )}
                    {m.installed && (
                      <>
                        <button type="button" title="Use this model via the Zanu (local) provider" onClick={() => use(m)}>
                          Use
                        </button>
                        <button type="button" onClick={() => remove(m)}>
                          {confirm === m.name ? "Sure? Remove" : "Remove"}
                        </button>
                      </>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {!notInstalled && telemetryAbsence(tele) && <p className="muted">{telemetryAbsence(tele)}</p>}
    </section>
  );
}

function RegistrySearch({ onInstall }: { onInstall: (model: string) => void }) {
  const [query, setQuery] = useState("");
  const [rows, setRows] = useState<Array<{ id: string; downloads: number }>>([]);
  const [note, setNote] = useState<string | null>(null);
  const search = async () => {
    if (!query.trim()) return;
    if (!egressAllowed("registry")) {
      setNote("Searching the public model registry is paused in the current network mode — switch to Online (the mode pill, top-right).");
      return;
    }
    try {
      const v = JSON.parse(await hfModelSearch(query.trim(), 6)) as Array<{ id?: string; downloads?: number }>;
      setRows((Array.isArray(v) ? v : []).filter((r): r is { id: string; downloads: number } => typeof r.id === "string"));
      setNote(null);
    } catch (e) {
      setNote(`Search failed: ${errorText(e)}`);
    }
  };
  return (
    <div className="zanu-search">
      <input aria-label="Search models" placeholder="Search models" value={query} onChange={(e) => setQuery(e.target.value)} onKeyDown={(e) => e.key === "Enter" && void search()} />
      <button type="button" onClick={() => void search()}>
        Search
      </button>
      {note && <p className="muted">{note}</p>}
      {rows.length > 0 && (
        <ul>
          {rows.map((r) => (
            <li key={r.id}>
              hf.co/{r.id} <span className="muted">{(r.downloads ?? 0).toLocaleString()} downloads</span>{" "}
              <button type="button" onClick={() => onInstall(`hf.co/${r.id}`)}>
                Install
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

// ---- diagnostics ----

export const TIER_PILL: Record<Tier, string> = {
  healthy: "RUNNING",
  slow: "DEGRADED",
  degraded: "DEGRADED",
  stuck: "STUCK",
  dead: "STOPPED",
  "off-on-purpose": "OFF",
  watching: "CHECKING",
  paused: "CHECKING",
  unknown: "UNKNOWN",
};

const NOT_REPORTED = "not reported by this daemon version";

export function DiagnosticsPanel() {
  const [healthy, setHealthy] = useState<boolean | null>(null);
  const [tele, setTele] = useState<TelemetryResult | null>(null);
  const [status, setStatus] = useState<AdminStatus | null>(null);
  const [snap, setSnap] = useState<WatchdogSnapshot | null>(null);
  const [busy, setBusy] = useState<string | null>(laneBusy());
  const [running, setRunning] = useState(false);
  useEffect(() => onLaneChange(() => setBusy(laneBusy())), []);
  useEffect(() => {
    const w = startZanuWatchdog();
    if (!w) return;
    setSnap(w.snapshot());
    return w.subscribe(setSnap);
  }, []);
  usePoll(
    async () => {
      const [h, t, s] = await Promise.all([probeZanuLocalHealthz(), fetchZanuTelemetry(), fetchZanuAdminStatus()]);
      setHealthy(h);
      setTele(t);
      setStatus(s);
    },
    () => (healthy === false && laneBusy() === null ? 2000 : 15_000),
  );
  const tier: Tier = snap?.decision?.tier ?? (healthy === null ? "unknown" : healthy ? "healthy" : "watching");
  const detail = tier === "healthy" ? "The hub answered /healthz." : (snap?.decision?.why ?? (healthy === false ? "/healthz did not answer." : ""));
  const t = tele?.kind === "ok" ? tele.telemetry : null;
  const host = t?.host;
  const backends = t?.backends ?? [];
  const routeOk = snap?.backendRestartAvailable !== false;
  const logs = status?.logs ?? (status as { log_paths?: AdminStatus["logs"] } | null)?.log_paths;
  const card = (label: string, value: string | null) => (
    <div className="stat-card" key={label}>
      <span className="muted">{label}</span>
      <strong>{value ?? NOT_REPORTED}</strong>
    </div>
  );
  const act = (run: () => Promise<string>) => {
    setRunning(true);
    void run()
      .then((text) => toast(text, 6000))
      .catch((e) => toast(errorText(e), 6000, { important: true }))
      .finally(() => setRunning(false));
  };
  return (
    <section className="zanu-panel" aria-label="Zanu Local — diagnostics">
      <h3>Zanu Local — diagnostics</h3>
      <p className="muted">
        Read-only. Everything here is what the daemon on this machine reports about itself; anything it cannot report is named rather than guessed.
      </p>
      <p>
        <span className={`pill tier-${tier}`} data-testid="zanu-tier">
          {TIER_PILL[tier]}
        </span>{" "}
        <span>{detail}</span>
      </p>
      <p>
        Version: {status?.version ?? NOT_REPORTED} · Uptime: {typeof status?.uptime_seconds === "number" ? uptimeText(status.uptime_seconds) : NOT_REPORTED} · PID:{" "}
        {typeof status?.hub_pid === "number" ? status.hub_pid : NOT_REPORTED}
      </p>
      {isShell() && (
        <p>
          <button type="button" disabled={running || busy !== null} onClick={() => act(async () => (await installWithNotice()).text)}>
            {tier === "off-on-purpose" ? "Enable" : "Repair"}
          </button>{" "}
          <button
            type="button"
            disabled={running}
            onClick={() => act(() => (laneBusy() ? Promise.resolve(`Zanu Local is already busy (${laneBusy()}) — wait for that to finish.`) : restartZanuLocal()))}
          >
            Restart
          </button>
          {busy && <span className="muted"> Running {busy}…</span>}
        </p>
      )}
      <div className="stat-cards">
        {card("Models volume free", typeof host?.models_free_bytes === "number" ? sizeText(host.models_free_bytes) : null)}
        {card("RAM available (conservative)", typeof host?.ram_available_bytes === "number" ? sizeText(host.ram_available_bytes) : null)}
        {card("RAM free pages (optimistic)", typeof host?.ram_free_bytes === "number" ? sizeText(host.ram_free_bytes) : null)}
        {card("Requests since daemon start", typeof t?.requests_total === "number" ? String(t.requests_total) : null)}
        {card(
          "Hub RSS / CPU",
          typeof host?.hub_rss_bytes === "number" && typeof host?.hub_cpu_percent === "number" ? `${sizeText(host.hub_rss_bytes)} / ${host.hub_cpu_percent}%` : null,
        )}
      </div>
      {t ? (
        <table className="ai-table zanu-backends">
          <thead>
            <tr>
              <th>Backend</th>
              <th>State</th>
              <th>PID</th>
              <th>Restarts</th>
              <th>Last exit</th>
              <th>Ownership</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {backends.map((b) => (
              <tr key={b.id}>
                <td>{b.id}</td>
                <td>{b.running ? (b.healthy ? "running" : "running, not healthy") : "not running"}</td>
                <td>{b.pid ?? "—"}</td>
                <td>{b.restarts}</td>
                <td>{b.last_exit === null || b.last_exit === undefined ? "never exited" : String(b.last_exit)}</td>
                <td>{b.ownership}</td>
                <td>
                  {b.ownership !== "supervised" ? (
                    <span className="muted">{b.ownership === "external" ? "not Zanu's to restart" : `waiting on ${b.waiting_for || "a missing file"}`}</span>
                  ) : !routeOk ? (
                    <span className="muted">this daemon cannot restart a backend on its own</span>
                  ) : (
                    <BackendRestart id={b.id} />
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : (
        <p className="muted">{telemetryAbsence(tele) ?? "Backends: not read yet."}</p>
      )}
      <p className="muted">
        Logs — hub: {logs?.hub ?? NOT_REPORTED}; converge: {logs?.converge ?? NOT_REPORTED}; service-manager stderr: {logs?.launchd_err ?? NOT_REPORTED}
      </p>
      <p className="muted">{t?.requests && t.requests.length > 0 ? `Recent requests: ${t.requests.length} in the window.` : "Recent requests: not reported by this daemon version."}</p>
      <p className="muted">Disable, Uninstall and Reset have no button here: they belong to the daemon's own control script.</p>
    </section>
  );
}

function BackendRestart({ id }: { id: string }) {
  const [busy, setBusy] = useState(false);
  return (
    <button
      type="button"
      disabled={busy}
      onClick={() => {
        setBusy(true);
        void restartZanuBackend(id)
          .then((r) =>
            toast(
              r.kind === "ran"
                ? `Asked Zanu Local to restart ${id}.`
                : r.kind === "unavailable"
                  ? `This Zanu Local cannot restart ${id} on its own — Repair, or restart Zanu Local.`
                  : r.kind === "refused"
                    ? `Zanu Local will not restart ${id}: ${r.message}`
                    : `Restarting ${id} failed: ${r.message}`,
              4000,
            ),
          )
          .finally(() => setBusy(false));
      }}
    >
      Restart
    </button>
  );
}
