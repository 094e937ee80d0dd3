// Settings → MCP Servers: the status card, the switches over apps and remote
// agents, and the configured servers with their sign-in, test, trust and
// enable controls, and the add form.

import { useEffect, useState } from "react";
import { probeMcpBridge, useBridgeStatus } from "../connections";
import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import { useUnreachableStore } from "../net/health";
import { isLoopbackUrl, networkMode, useNetworkModeStore } from "../net/posture";
import { useAllowUntrusted, useInstalledApps } from "./apps";
import { useRenderBridgeSwitch } from "./bridge";
import { InstalledAppsSettings } from "./InstalledAppsSettings";
import { useMcpOAuth, type McpOAuthEntry } from "./oauth";
import { useRemotePrefs } from "./remotePrefs";
import {
  addServer,
  authSummary,
  removeServer,
  serverIdOf,
  setEnabled,
  setTrusted,
  transportLabel,
  urlProblem,
  useMcpServers,
  type McpAuth,
  type McpServer,
  type McpTransportKind,
} from "./servers";
import { authorizeMcpServer, refreshMcpTools, testMcpServer, useListedCounts } from "./sources";
import { CONNECTION_SERVICES } from "./vault";

export const LEAD_TEXT =
  "Connect Halm to any Model Context Protocol server. The server’s tools become available to Quorin as if they were built-in — no code, no plugin. Changes apply on the next app reload.";

const plural = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

export function agoText(ms: number, now = Date.now()): string {
  const s = Math.max(0, Math.floor((now - ms) / 1000));
  if (s < 60) return "just now";
  const m = Math.floor(s / 60);
  if (m < 60) return `${plural(m, "minute")} ago`;
  return `${plural(Math.floor(m / 60), "hour")} ago`;
}

export interface CardFacts {
  servers: number;
  apps: number;
  failing: number;
  bridgeOn: boolean;
  bridgeFailed: boolean;
}

/** The status card's headline. */
export function headline(f: CardFacts): string {
  const m = f.servers;
  if (f.failing > 0) return `${f.failing} of ${m} MCP server(s) ${f.failing === 1 ? "is" : "are"} failing${f.bridgeFailed ? ", and Halm's MCP server could not start." : "."}`;
  if (f.bridgeFailed) return "Halm's MCP server could not start.";
  if (m === 0 && f.apps === 0) return f.bridgeOn ? "No MCP servers configured and no apps installed." : "No MCP servers configured, no apps installed, and Halm is not exposed as one.";
  if (f.bridgeOn) return `MCP server on; ${m} server(s) configured.`;
  return `${m} MCP server(s) configured. Halm is not exposed as one.`;
}

/** One server's state line on the card. */
export function serverState(
  s: McpServer,
  o: McpOAuthEntry,
  unreachable: { error: string; since: number; attempts: number } | undefined,
  listed?: number,
  now = Date.now(),
): string {
  if (!s.enabled) return "Disabled — its tools are not loaded.";
  if (networkMode() === "offline" && !isLoopbackUrl(s.url)) return "Paused by Offline mode — Halm is not reaching it right now.";
  if (unreachable) return `Unreachable: ${unreachable.error} — since ${agoText(unreachable.since, now)}, ${unreachable.attempts} attempt(s).`;
  if (s.auth.kind === "oauth") {
    if (o.status === "error") return `Sign-in failed: ${o.lastError || "authorization was refused"}`;
    if (o.status !== "authorized") return "Needs sign-in — never authorized, so none of its tools are loaded.";
  }
  // A server that answered this session is not "not checked".
  if (listed !== undefined) return `Connected — ${listed} tool(s) loaded.`;
  return "Not checked this session.";
}

export function bridgeLine(b: ReturnType<typeof useBridgeStatus.getState>, on: boolean, now = Date.now()): string {
  if (!on) return "Off. Nothing outside Halm can render into it.";
  if (b.running === null) return "Enabled — nothing has checked whether the listener actually bound.";
  if (b.lastError) return b.lastError;
  if (!b.tokenPresent) return "No bridge token yet — regenerate it to let clients in.";
  const recent = b.clients.filter((c) => c.lastSeenSecs <= 300);
  const at = `Listening on 127.0.0.1:${b.port}.`;
  if (recent.length) return `${at} Used by ${recent.map((c) => `${c.name} (${agoText(now - c.lastSeenSecs * 1000, now)})`).join(", ")}.`;
  const last = [...b.clients].sort((a, c) => a.lastSeenSecs - c.lastSeenSecs)[0];
  if (last) return `${at} Last used by ${last.name}, ${agoText(now - last.lastSeenSecs * 1000, now)}.`;
  return `${at} Nothing has used it since Halm started.`;
}

function StatusCard() {
  const servers = useMcpServers((s) => s.servers);
  const oauth = useMcpOAuth((s) => s.byServerId);
  const unreachable = useUnreachableStore((s) => s.sources);
  const bridge = useBridgeStatus();
  const on = useRenderBridgeSwitch((s) => s.enabled);
  const apps = useInstalledApps((s) => s.apps);
  const listed = useListedCounts((s) => s.counts);
  // The rows read the posture: a change of mode redraws them.
  useNetworkModeStore((s) => s.mode);
  useEffect(() => {
    void probeMcpBridge();
    if (!on) return;
    const t = setInterval(() => void probeMcpBridge(), 20000);
    return () => clearInterval(t);
  }, [on]);
  const failing = servers.filter((s) => s.enabled && unreachable[`mcp:${s.id}`]).length;
  const facts: CardFacts = { servers: servers.length, apps: Object.keys(apps).length, failing, bridgeOn: on, bridgeFailed: on && !!bridge.lastError };
  return (
    <div className="mcp-status-card" data-mcp-status>
      <p className="mcp-headline">
        <strong>{headline(facts)}</strong>
      </p>
      <div className="mcp-panel">
        <h4>Halm as an MCP server</h4>
        <p className="muted">Claude Code and Claude Desktop rendering into Halm.</p>
        <p data-mcp-bridge-line>{bridgeLine(bridge, on)}</p>
      </div>
      <h4>MCP servers Halm uses</h4>
      <ul className="mcp-uses">
        {servers.map((s) => (
          <li key={s.id} data-mcp-use={s.id}>
            <strong>{s.label}</strong> <span className="muted">tool server</span> — {serverState(s, oauth[s.id] ?? { status: "idle" }, unreachable[`mcp:${s.id}`], listed[s.id])}
          </li>
        ))}
        {Object.values(apps).map((a) => (
          <li key={a.entry.id}>
            <strong>{a.entry.name}</strong> <span className="muted">app</span> — {a.enabled ? "Not checked this session." : "Disabled — its tools are not loaded."}
          </li>
        ))}
      </ul>
    </div>
  );
}

type AuthChoice = McpAuth["kind"];

function AddForm({ onDone }: { onDone: () => void }) {
  const [id, setId] = useState("");
  const [label, setLabel] = useState("");
  const [transport, setTransport] = useState<McpTransportKind>("streamableHttp");
  const [url, setUrl] = useState("");
  const [kind, setKind] = useState<AuthChoice>("oauth");
  const [service, setService] = useState("atlassian");
  const [token, setToken] = useState("");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const secretOk = kind === "bearer" ? !!token.trim() : kind === "basic" ? !!username.trim() && !!password : true;
  const ready = !!id.trim() && !!label.trim() && !!url.trim() && secretOk;
  const submit = async () => {
    const sid = serverIdOf(id);
    if (useMcpServers.getState().servers.some((s) => s.id === sid)) return setError(`A server with id "${sid}" already exists.`);
    const bad = urlProblem(url);
    if (bad) return setError(bad);
    const auth: McpAuth =
      kind === "bearer" ? { kind, token: token.trim() } : kind === "basic" ? { kind, username: username.trim(), password } : kind === "connection" ? { kind, service } : { kind };
    await addServer({ id: sid, label: label.trim(), transport, url: url.trim(), enabled: true, auth });
    onDone();
  };
  return (
    <div className="mcp-add-form" data-mcp-add-form>
      <label>
        Server ID <input value={id} placeholder="atlassian" onChange={(e) => setId(e.target.value)} data-field="id" />
      </label>
      <label>
        Display name <input value={label} onChange={(e) => setLabel(e.target.value)} data-field="label" />
      </label>
      <label>
        Transport
        <select value={transport} onChange={(e) => setTransport(e.target.value as McpTransportKind)} data-field="transport">
          <option value="streamableHttp">Streamable HTTP</option>
          <option value="sse">SSE (legacy)</option>
        </select>
      </label>
      <label>
        URL <input value={url} onChange={(e) => setUrl(e.target.value)} data-field="url" />
      </label>
      <label>
        Auth
        <select value={kind} onChange={(e) => setKind(e.target.value as AuthChoice)} data-field="auth">
          <option value="oauth">OAuth 2.1 (recommended for hosted servers)</option>
          <option value="connection">From Connection (shared credentials)</option>
          <option value="bearer">Bearer token (literal)</option>
          <option value="basic">Basic — username + password (literal)</option>
          <option value="none">None</option>
        </select>
      </label>
      {kind === "connection" && (
        <label>
          Connection
          <select value={service} onChange={(e) => setService(e.target.value)}>
            {Object.entries(CONNECTION_SERVICES).map(([k, v]) => (
              <option key={k} value={k}>
                {v}
              </option>
            ))}
          </select>
        </label>
      )}
      {kind === "bearer" && (
        <label>
          Bearer token <input type="password" value={token} onChange={(e) => setToken(e.target.value)} data-field="token" autoComplete="off" />
        </label>
      )}
      {kind === "basic" && (
        <>
          <label>
            Username <input value={username} onChange={(e) => setUsername(e.target.value)} />
          </label>
          <label>
            Password <input type="password" value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="off" />
          </label>
        </>
      )}
      {error && <p className="error">{error}</p>}
      <button disabled={!ready} onClick={() => void submit()} data-mcp-add-submit>
        Add
      </button>
    </div>
  );
}

function oauthBadge(o: McpOAuthEntry): string {
  if (o.status === "authorized") return o.lastToolCount !== undefined ? `Authorized · ${plural(o.lastToolCount, "tool")}` : "Authorized";
  if (o.status === "authorizing") return "Authorizing…";
  if (o.status === "error") return "Error";
  return "Not authorized";
}

function ServerRow({ s }: { s: McpServer }) {
  const o = useMcpOAuth((st) => st.byServerId[s.id]) ?? { status: "idle" as const };
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const oauth = s.auth.kind === "oauth";
  const badge = oauth ? oauthBadge(o) : s.enabled ? "Enabled" : "Disabled";
  const authorize = async () => {
    setBusy(true);
    try {
      const { toolCount } = await authorizeMcpServer(s);
      toast(`Authorized "${s.label}" — ${plural(toolCount, "tool")} discovered`, 4000);
      void refreshMcpTools();
    } catch (e) {
      toast(`Authorize failed: ${errorText(e)}`, 6000, { important: true });
    } finally {
      setBusy(false);
    }
  };
  const test = async () => {
    setBusy(true);
    try {
      const n = await testMcpServer(s);
      toast(`Test OK — ${s.label} exposes ${plural(n, "tool")}`, 4000);
    } catch (e) {
      toast(`Test failed: ${errorText(e)}`, 6000, { important: true });
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    await removeServer(s.id);
    toast(`Removed "${s.label}"`, 3000);
  };
  return (
    <li className="mcp-server-row" data-mcp-server={s.id}>
      <button className="mcp-row-head" onClick={() => setOpen(!open)} aria-expanded={open}>
        <strong>{s.label}</strong>
        <span className="muted">
          {s.id} · {transportLabel(s.transport)} · {authSummary(s)}
        </span>
        <span className="badge" data-mcp-badge>
          {badge}
        </span>
      </button>
      {open && (
        <div className="mcp-row-body">
          <p className="muted">{s.url}</p>
          {oauth && (
            <>
              <p>
                {o.status === "authorized"
                  ? oauthBadge(o)
                  : "Click Authorize — Halm will open the server’s login page in your browser. After you approve, tokens are saved and the connection is tested automatically."}
              </p>
              <button disabled={busy} onClick={() => void authorize()} data-mcp-authorize>
                Authorize
              </button>
              <button disabled={busy} onClick={() => void test()} data-mcp-test>
                Test connection
              </button>
            </>
          )}
          <label className="switch">
            <input type="checkbox" checked={s.enabled} onChange={(e) => void setEnabled(s.id, e.target.checked)} /> Enabled
          </label>
          <label className="switch" title="Only a trusted server's read-only hints and tool names decide which of its tools run without asking.">
            <input type="checkbox" checked={s.trusted === true} onChange={(e) => void setTrusted(s.id, e.target.checked)} data-mcp-trusted /> Trusted
          </label>
          <button onClick={() => void remove()} data-mcp-remove>
            Remove
          </button>
        </div>
      )}
    </li>
  );
}

export function McpServersSettings() {
  const servers = useMcpServers((s) => s.servers);
  const allow = useAllowUntrusted((s) => s.allow);
  const paused = useRemotePrefs((s) => s.paused);
  const [adding, setAdding] = useState(false);
  const refresh = async () => {
    try {
      const n = await refreshMcpTools();
      toast(`Re-ingested ${plural(n, "MCP tool")}`, 3000);
    } catch (e) {
      toast(`Refresh failed: ${errorText(e)}`, 6000, { important: true });
    }
  };
  return (
    <section className="mcp-settings" data-settings-mcp>
      <h2>MCP Servers</h2>
      <p>{LEAD_TEXT}</p>
      <StatusCard />
      <label className="switch">
        <input type="checkbox" checked={allow} onChange={(e) => useAllowUntrusted.setState({ allow: e.target.checked })} data-mcp-allow-untrusted /> Allow untrusted apps
      </label>
      <p className="muted">
        Run MCP apps that carry no verified content hash (most public-registry apps). They still open in the same isolated, IPC-stripped, CSP-locked window — only the
        identity guarantee is weaker. {allow ? "— currently ALLOWED." : "Off by default."}
      </p>
      <label className="switch">
        <input type="checkbox" checked={paused} onChange={(e) => useRemotePrefs.setState({ paused: e.target.checked })} /> Pause all remote agents
      </label>
      <div className="mcp-list-head">
        <h3>Configured servers ({servers.length})</h3>
        <button onClick={() => void refresh()} data-mcp-refresh>
          Refresh tools
        </button>
        <button onClick={() => setAdding(!adding)} data-mcp-add>
          {adding ? "Cancel" : "Add server"}
        </button>
      </div>
      {adding && <AddForm onDone={() => setAdding(false)} />}
      {servers.length === 0 ? (
        <p className="muted">No MCP servers yet. Add one above to bring its tools into Halm.</p>
      ) : (
        <ul className="mcp-servers">
          {servers.map((s) => (
            <ServerRow key={s.id} s={s} />
          ))}
        </ul>
      )}
      <InstalledAppsSettings />
    </section>
  );
}

