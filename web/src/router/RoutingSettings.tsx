// The "routing" settings section: how prompts were routed, the four tier
// switches, and the LLM route cache.

import { useEffect, useState } from "react";
import "./routing.css";
import { routerKernel } from "./lane";
import { bothLlmTiersOff, clearLlmRouteCache, loadRouterSettings, saveRouterSettings, type RouterSettings } from "./settings";
import { TIERS, type RouterStats } from "./stats";

export const BOTH_OFF_WARNING =
  "Both LLM tiers are off — ambiguous prompts regex/ANN can't resolve will go straight to the agent fallback (or free-form if that's off too).";

const SWITCHES: Array<[keyof RouterSettings, string]> = [
  ["quorinRegexEnabled", "Tier 0 — regex / exact"],
  ["quorinAnnEnabled", "Tier 0 — ANN (semantic)"],
  ["quorinLocalLlmEnabled", "Tier 1 — local LLM classify"],
  ["quorinRemoteLlmEnabled", "Tier 1 — remote LLM fallback"],
];

const pct = (v: number) => `${Math.round(v * 100)}%`;

export function RoutingStats({ stats }: { stats: RouterStats | null }) {
  if (!stats) return <p className="muted">The prompt router is still starting.</p>;
  const shown = TIERS.filter((t) => stats.byTier[t].count > 0);
  return (
    <div className="routing-stats">
      <p>
        {stats.total} prompts routed · pass rate {pct(stats.passRate)}
      </p>
      {shown.length > 0 && (
        <table>
          <thead>
            <tr>
              <th>Tier</th>
              <th>Share</th>
              <th>p50</th>
              <th>p99</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((t) => (
              <tr key={t}>
                <td>{t}</td>
                <td>{pct(stats.byTier[t].count / stats.total)}</td>
                <td>{stats.byTier[t].p50.toFixed(1)} ms</td>
                <td>{stats.byTier[t].p99.toFixed(1)} ms</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <h4>Top actions</h4>
      {stats.usage.length === 0 ? (
        <p className="muted">No actions dispatched yet.</p>
      ) : (
        <ol>
          {stats.usage.slice(0, 10).map((u) => (
            <li key={u.actionId}>
              {u.actionId} · {u.count}
            </li>
          ))}
        </ol>
      )}
    </div>
  );
}

export function RoutingSettings() {
  const [settings, setSettings] = useState<RouterSettings>(() => loadRouterSettings());
  const [stats, setStats] = useState<RouterStats | null>(() => routerKernel()?.stats() ?? null);
  const [cleared, setCleared] = useState(false);
  useEffect(() => {
    const t = setInterval(() => setStats(routerKernel()?.stats() ?? null), 2000);
    return () => clearInterval(t);
  }, []);
  return (
    <section className="routing-settings">
      <h2>Routing</h2>
      <RoutingStats stats={stats} />
      <h3>Tiers</h3>
      {SWITCHES.map(([key, label]) => (
        <label key={key} className="switch-row">
          <input type="checkbox" checked={settings[key] === true} onChange={(e) => setSettings(saveRouterSettings({ [key]: e.target.checked }))} />
          {label}
        </label>
      ))}
      {bothLlmTiersOff(settings) && (
        <p className="warning" role="alert">
          {BOTH_OFF_WARNING}
        </p>
      )}
      <button
        type="button"
        onClick={() => {
          clearLlmRouteCache();
          setCleared(true);
        }}
      >
        Clear LLM route cache
      </button>
      {cleared && <span className="muted"> Cleared.</span>}
    </section>
  );
}
