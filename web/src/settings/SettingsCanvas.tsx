// The settings page: Settings Map, About (with software updates), Diagnostics
// (with the Activity tab) and the Catalog.

import { useEffect, useState } from "react";
import { localFsShowInFolder } from "../commands/files";
import { bugOutboxClear, bugOutboxDrainNow, bugOutboxEndpoint, bugOutboxList, type OutboxRow } from "../commands/diagnostics";
import { errorText } from "../core/shell";
import { ActivityLog } from "./ActivityLog";
import { AiModelsSettings } from "./AiModels";
import { ConnectedAccounts } from "./Accounts";
import { AccountsAndEmail } from "./Email";
import { MemorySettings } from "./Memory";
import { ExternalMcpSettings, IntegrationsSettings, McpServersSettings } from "../mcp";
import { RoutingSettings } from "../router";
import { GrantedFoldersSettings } from "../files";
import { Dashboard, SLOW_POLL_MS, usePollWhileVisible } from "./Dashboard";
import { settingsMapNodes, type SettingsMapNode } from "./resources";
import { settingsSectionView } from "./sectionViews";
import { aboutRows, catalogRows, type AboutRow } from "./system";
import { noteSettingsSection, type SettingsSection, takeRequestedSettingsSection } from "../ops/navigate";
import { checkForUpdates, devUpdatesOn, installUpdate, phaseText, setDevUpdates, useUpdateStore } from "./updates";

export type { SettingsSection };

const SECTIONS: Array<[SettingsSection, string]> = [
  ["map", "Settings Map"],
  ["about", "About"],
  ["models", "AI Models"],
  ["accounts", "Connected Accounts"],
  ["email", "Accounts & Email"],
  ["routing", "Routing"],
  ["memory", "Memory"],
  ["mcp", "MCP Servers"],
  ["integrations", "Integrations"],
  ["schedules", "Schedules"],
  ["storage", "Storage"],
  ["diagnostics", "Diagnostics"],
  ["catalog", "Catalog"],
];

export function SettingsCanvas() {
  const [section, setSection] = useState<SettingsSection>(() => takeRequestedSettingsSection() ?? "about");
  useEffect(() => {
    const on = (e: Event) => {
      const s = (e as CustomEvent<{ section?: SettingsSection }>).detail?.section;
      if (s) {
        takeRequestedSettingsSection();
        setSection(s);
      }
    };
    window.addEventListener("halm:settings-section", on);
    return () => window.removeEventListener("halm:settings-section", on);
  }, []);
  useEffect(() => noteSettingsSection(section), [section]);
  const SectionView = settingsSectionView(section);
  return (
    <div className="settings-canvas">
      <nav className="settings-nav" aria-label="Settings sections">
        {SECTIONS.map(([id, label]) => (
          <button
            key={id}
            type="button"
            className={section === id || (id === "diagnostics" && section === "activity") ? "on" : ""}
            onClick={() => setSection(id)}
          >
            {label}
          </button>
        ))}
      </nav>
      <div className="settings-body">
        {section === "map" && <SettingsMap />}
        {section === "about" && <About />}
        {section === "models" && <AiModelsSettings />}
        {section === "accounts" && <ConnectedAccounts />}
        {section === "email" && <AccountsAndEmail />}
        {section === "routing" && <RoutingSettings />}
        {section === "memory" && (
          <>
            <MemorySettings />
            <ExternalMcpSettings />
          </>
        )}
        {section === "mcp" && <McpServersSettings />}
        {section === "integrations" && <IntegrationsSettings />}
        {section === "schedules" && SectionView && <SectionView />}
        {section === "storage" && <GrantedFoldersSettings />}
        {(section === "diagnostics" || section === "activity") && <Diagnostics initialTab={section === "activity" ? "activity" : "diagnostics"} />}
        {section === "catalog" && <Catalog />}
      </div>
    </div>
  );
}

function SettingsMap() {
  const [nodes, setNodes] = useState<SettingsMapNode[] | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  useEffect(() => {
    void settingsMapNodes().then(setNodes);
  }, []);
  return (
    <section>
      <h2>Settings Map</h2>
      <p className="muted">Every reachable setting, walked live from the registry. Read-only — open any one to view it.</p>
      {nodes && nodes.length === 0 && <p>No settings registered yet.</p>}
      <ul className="map-nodes">
        {(nodes ?? []).map((n) => (
          <li key={n.id}>
            <button type="button" className="map-node" onClick={() => setOpen(open === n.id ? null : n.id)}>
              <strong>{n.label}</strong> <span className="muted">{n.summary}</span>
              <span className="verbs">{n.verbs.join(" · ")}</span>
            </button>
            {open === n.id && (
              <div className="map-detail">
                <p>{n.description}</p>
                <p>
                  Reachable by: {n.reachablePhrases.map((p) => `“${p}”`).join(", ")} · route: {n.routeKey}
                </p>
              </div>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

function About() {
  const [rows, setRows] = useState<AboutRow[]>([]);
  const [dev, setDev] = useState(devUpdatesOn());
  const upd = useUpdateStore();
  useEffect(() => {
    void aboutRows().then(setRows);
  }, []);
  return (
    <section className="about">
      <h2>About</h2>
      <p className="muted">Build identifier, storage paths, and the privacy note.</p>
      <table className="about-rows">
        <tbody>
          {rows.map((r) => (
            <tr key={r.id} data-row={r.id}>
              <th>{r.label}</th>
              <td className="mono">{r.value}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <h3>Software updates</h3>
      <div className="row">
        <button type="button" title="Check for updates (Ctrl+Shift+U)" disabled={upd.phase === "checking"} onClick={() => void checkForUpdates(true)}>
          {upd.phase === "checking" ? "Checking…" : "Check for updates"}
        </button>
        {upd.phase === "available" && (
          <button type="button" onClick={() => void installUpdate()}>
            Download Halm {upd.version}
          </button>
        )}
        <span className="update-phase">{phaseText(upd)}</span>
      </div>
      {upd.phase === "manual" && upd.downloadUrl && <KeptPackage path={upd.downloadUrl} />}
      <h3>Dev updates</h3>
      <label className="switch">
        <input
          type="checkbox"
          checked={dev}
          onChange={(e) => {
            setDevUpdates(e.target.checked);
            setDev(e.target.checked);
          }}
        />{" "}
        Receive pre-release (dev) builds
      </label>
      <p className="muted">Auto-updates from the dev channel. Off = stable only.</p>
      <p className="privacy">
        Halm stores credentials and content locally. AI provider keys go straight to that provider's API; nothing routes through Halm servers.
      </p>
    </section>
  );
}

export function KeptPackage({ path }: { path: string }) {
  const folder = path.slice(0, path.lastIndexOf("/"));
  return (
    <div className="kept-package">
      <span>
        Verified package: <code>{path}</code>
      </span>
      <button type="button" onClick={() => void localFsShowInFolder({ scopeRoots: [folder] }, `file://${path}`)}>
        Show in folder
      </button>
    </div>
  );
}

function Diagnostics({ initialTab }: { initialTab: "diagnostics" | "activity" }) {
  const [tab, setTab] = useState(initialTab);
  return (
    <section>
      <h2>Diagnostics</h2>
      <div className="tabs">
        <button type="button" className={tab === "diagnostics" ? "on" : ""} onClick={() => setTab("diagnostics")}>
          Diagnostics
        </button>
        <button type="button" className={tab === "activity" ? "on" : ""} onClick={() => setTab("activity")}>
          Activity
        </button>
      </div>
      {tab === "activity" ? (
        <ActivityLog />
      ) : (
        <>
          <Dashboard />
          <OutboxPanel />
          <p className="muted">This view polls every second and keeps a minute of history; the same metrics persist for 30 days in “agent-audit.sqlite3”.</p>
        </>
      )}
    </section>
  );
}

function OutboxPanel() {
  const [rows, setRows] = useState<OutboxRow[]>([]);
  const [endpoint, setEndpoint] = useState<string | null>(null);
  const [armed, setArmed] = useState(false);
  const load = () => {
    void bugOutboxList(20).then(setRows, () => {});
    void bugOutboxEndpoint().then(setEndpoint, () => {});
  };
  usePollWhileVisible(load, SLOW_POLL_MS);
  const count = (s: string) => rows.filter((r) => r.status === s).length;
  let host = "";
  try {
    host = endpoint ? new URL(endpoint).host : "";
  } catch {
    host = endpoint ?? "";
  }
  return (
    <div className="outbox">
      <h3>Problem reports</h3>
      <div className="tiles">
        <div className="tile"><div className="v">{count("queued")}</div><div className="k">Queued · waiting to send</div></div>
        <div className="tile"><div className="v">{count("sent")}</div><div className="k">Sent · successfully delivered</div></div>
        <div className="tile"><div className="v">{count("failed_permanent")}</div><div className="k">Failed permanently · 4xx from server</div></div>
        <div className="tile" title={endpoint ?? "no endpoint configured"}><div className="v small">{host || "—"}</div><div className="k">Endpoint</div></div>
      </div>
      <div className="row">
        <button type="button" onClick={() => void bugOutboxDrainNow().then(load, (e) => alert(errorText(e)))}>
          Send pending now
        </button>
        {armed ? (
          <>
            <button type="button" className="danger" onClick={() => void bugOutboxClear().then(() => { setArmed(false); load(); })}>
              Confirm wipe — queued reports will be lost
            </button>
            <button type="button" onClick={() => setArmed(false)}>Cancel</button>
          </>
        ) : (
          <button type="button" onClick={() => { setArmed(true); setTimeout(() => setArmed(false), 4000); }}>Wipe queue</button>
        )}
      </div>
      {rows.length === 0 ? (
        <p className="muted">No bug reports queued. The autonomous reporter will pick up any exceptions that fire ≥3 times within the past hour.</p>
      ) : (
        <ul className="events">
          {rows.slice(0, 10).map((r) => (
            <li key={r.id}>
              #{r.id} {r.status} {r.signature_hash.slice(0, 12)}
              {r.attempts ? ` (${r.attempts} attempt${r.attempts === 1 ? "" : "s"})` : ""}
              {r.last_error ? ` · ${r.last_error.slice(0, 60)}` : ""}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function Catalog() {
  const rows = catalogRows();
  return (
    <section>
      <h2>Catalog</h2>
      <table className="catalog">
        <thead>
          <tr><th>Category</th><th>Kind</th><th>Name</th><th>Id</th><th>Description</th></tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={String(r.kind) + String(r.id)}>
              <td>{String(r.category)}</td><td>{String(r.kind)}</td><td>{String(r.label)}</td><td className="mono">{String(r.id)}</td><td>{String(r.detail)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

export default SettingsCanvas;
