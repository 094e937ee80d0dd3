// Settings → Memory → External MCP clients: the render views switch with its
// listener, token and client configurations, and the memory and canvas
// server scripts outside MCP hosts run.

import { useEffect, useState } from "react";
import { canvasMcpInstallServer, canvasMcpServerPath, mcpBridgeRegenerateToken, mcpBridgeStatus, mcpBridgeToken, morphviewMcpInstallShim, morphviewMcpShimPath } from "../commands/mcp";
import { memoryMcpInstallServer, memoryMcpServerPath } from "../commands/journal";
import { DEFAULT_BRIDGE_PORT } from "../connections";
import { errorText, isShell } from "../core/shell";
import { toast } from "../core/toast";
import { useCanvasMcpSwitch, useMemoryMcpSwitch, useRenderBridgeSwitch } from "./bridge";

/** Up to 12 characters: eight bullets; longer: the first 4, "…", eight bullets, "…", the last 4. */
export function maskToken(t: string): string {
  const dots = "••••••••";
  return t.length <= 12 ? dots : `${t.slice(0, 4)}…${dots}…${t.slice(-4)}`;
}

export const clientConfig = (name: string, path: string) => JSON.stringify({ mcpServers: { [name]: { command: "bun", args: [path] } } }, null, 2);

/** Where the hosts keep their configuration on this system. */
export const CLAUDE_DESKTOP_CONFIG = "~/.config/Claude/claude_desktop_config.json";
export const CURSOR_CONFIG = "~/.cursor/mcp.json";

async function copy(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    toast("Copied", 2000);
  } catch {
    toast("Couldn't reach the clipboard — select the text and copy it by hand.", 4000);
  }
}

function RenderViews() {
  const on = useRenderBridgeSwitch((s) => s.enabled);
  const [port, setPort] = useState(DEFAULT_BRIDGE_PORT);
  const [running, setRunning] = useState(false);
  const [token, setToken] = useState<string | null>(null);
  const [shim, setShim] = useState<string | null>(null);
  const [reveal, setReveal] = useState(false);
  const [confirm, setConfirm] = useState(false);
  useEffect(() => {
    if (!on || !isShell()) return;
    let n = 0;
    let stop = false;
    const read = async () => {
      try {
        const [s, t, p] = await Promise.all([mcpBridgeStatus(), mcpBridgeToken(), morphviewMcpShimPath()]);
        if (stop) return;
        setPort(s.port || DEFAULT_BRIDGE_PORT);
        setRunning(s.running);
        setToken(t);
        setShim(p);
        if (s.running && t) return;
      } catch (e) {
        toast(`Render bridge status failed: ${errorText(e)}`, 4000);
        return;
      }
      if (++n < 20 && !stop) setTimeout(() => void read(), 500);
    };
    void read();
    return () => {
      stop = true;
    };
  }, [on]);
  const regenerate = async () => {
    if (!confirm) return setConfirm(true);
    setConfirm(false);
    try {
      setToken(await mcpBridgeRegenerateToken());
      toast("New token minted — existing clients must re-copy it", 3500);
    } catch (e) {
      toast(`Regenerate failed: ${errorText(e)}`, 5000);
    }
  };
  const installShim = async () => {
    try {
      setShim(await morphviewMcpInstallShim());
      toast("Render shim installed", 3000);
    } catch (e) {
      toast(`Install failed: ${errorText(e)}`, 5000);
    }
  };
  const command = `claude mcp add --transport http halm-render http://127.0.0.1:${port}/mcp --header "Authorization: Bearer ${token ?? ""}"`;
  return (
    <div className="ext-mcp-surface" data-ext-mcp="render">
      <label className="switch">
        <input type="checkbox" checked={on} onChange={(e) => useRenderBridgeSwitch.setState({ enabled: e.target.checked })} data-ext-mcp-render-switch /> Render views (this app)
      </label>
      <p className="muted">
        Let Claude Code / Claude Desktop / any MCP client pop native views inside this running Halm window — “show the emails”, “graph these numbers”. Read-only: no data is
        returned to the client, and write forms are refused. Off by default; the loopback endpoint (127.0.0.1:{port}) only listens while this is on.
      </p>
      {on && (
        <>
          <p data-ext-mcp-listening>
            {running ? `Listening on http://127.0.0.1:${port}/mcp (JSON-RPC, bearer auth).` : `Starting the loopback listener… if this persists, another process may hold port ${port}.`}
          </p>
          <p>
            Token: <code data-ext-mcp-token>{token ? (reveal ? token : maskToken(token)) : "(no token yet — mints on first start)"}</code>{" "}
            <button onClick={() => setReveal(!reveal)}>{reveal ? "Hide" : "Reveal"}</button>
            <button disabled={!token} onClick={() => token && void copy(token)}>
              Copy token
            </button>
            <button onClick={() => void regenerate()} title={confirm ? "Confirm — this breaks existing clients" : undefined}>
              {confirm ? "Confirm regenerate" : "Regenerate"}
            </button>
          </p>
          <h5>Claude Code</h5>
          <pre className="ext-mcp-config">{token ? command.replace(token, reveal ? token : maskToken(token)) : command}</pre>
          <button disabled={!token} onClick={() => void copy(command)}>
            Copy command
          </button>
          <h5>Claude Desktop / Cursor (stdio)</h5>
          {shim ? (
            <>
              <pre className="ext-mcp-config">{clientConfig("halm-render", shim)}</pre>
              <button onClick={() => void copy(clientConfig("halm-render", shim))}>Copy config</button>
              <button onClick={() => void installShim()}>Re-install (after Halm upgrade)</button>
            </>
          ) : (
            <button onClick={() => void installShim()}>Install shim</button>
          )}
        </>
      )}
    </div>
  );
}

function ScriptSurface(p: {
  id: "memory" | "canvas";
  title: string;
  text: string;
  on: boolean;
  setOn: (v: boolean) => void;
  path: () => Promise<string | null>;
  install: () => Promise<string>;
  needsDesktop: string;
}) {
  const [path, setPath] = useState<string | null>(null);
  useEffect(() => {
    if (!p.on || !isShell()) return;
    void p.path().then(setPath, () => setPath(null));
  }, [p.on]);
  const install = async () => {
    if (!isShell()) return toast(p.needsDesktop, 4000);
    try {
      setPath(await p.install());
      toast(`${p.title} MCP server installed`, 3000);
    } catch (e) {
      toast(`Install failed: ${errorText(e)}`, 5000);
    }
  };
  const name = `halm-${p.id}`;
  return (
    <div className="ext-mcp-surface" data-ext-mcp={p.id}>
      <label className="switch">
        <input type="checkbox" checked={p.on} onChange={(e) => p.setOn(e.target.checked)} /> External MCP — {p.title}
      </label>
      <p className="muted">{p.text}</p>
      {p.on &&
        (path ? (
          <>
            <p>Script installed at {path}</p>
            <p className="muted">
              Add this to Claude Desktop’s configuration file “{CLAUDE_DESKTOP_CONFIG}” (or Cursor’s “{CURSOR_CONFIG}”), then restart that client.
            </p>
            <pre className="ext-mcp-config">{clientConfig(name, path)}</pre>
            <button onClick={() => void copy(clientConfig(name, path))}>Copy config</button>
            <button onClick={() => void install()}>Reinstall</button>
          </>
        ) : (
          <button onClick={() => void install()}>Install MCP server script</button>
        ))}
    </div>
  );
}

export function ExternalMcpSettings() {
  const memoryOn = useMemoryMcpSwitch((s) => s.externalEnabled);
  const canvasOn = useCanvasMcpSwitch((s) => s.enabled);
  return (
    <section className="ext-mcp" data-settings-external-mcp>
      <h3>External MCP clients</h3>
      <p className="muted">Expose parts of Halm to external MCP hosts (Claude Code, Claude Desktop, Cursor). Each surface is opt-in and off by default.</p>
      <RenderViews />
      <ScriptSurface
        id="memory"
        title="Memory"
        text="Let Claude Desktop / Cursor / any MCP host read & extend the same memory directory Halm uses. Off by default — memory stays local-only until you opt in."
        on={memoryOn}
        setOn={(v) => useMemoryMcpSwitch.setState({ externalEnabled: v })}
        path={memoryMcpServerPath}
        install={memoryMcpInstallServer}
        needsDesktop="Installing the MCP server requires the desktop app"
      />
      <ScriptSurface
        id="canvas"
        title="Canvas (read-only)"
        text="Let external MCP clients READ your active doc / sheet / slides. Halm writes per-page snapshots to disk when this is on; external clients read those. Read-only in v1 — write-back lands in a later phase."
        on={canvasOn}
        setOn={(v) => useCanvasMcpSwitch.setState({ enabled: v })}
        path={canvasMcpServerPath}
        install={canvasMcpInstallServer}
        needsDesktop="Installing the canvas MCP server requires the desktop app"
      />
      <p className="muted">These scripts run on the bun runtime — install bun (https://bun.sh) first, then paste the config.</p>
    </section>
  );
}
