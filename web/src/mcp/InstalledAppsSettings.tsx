// The installed MCP apps in Settings → MCP Servers: apps, services and those
// still being detected, each with its switch, grants, pin, sign-in and removal.

import { useState } from "react";
import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import { installedApps, useInstalledApps, type Capability, type InstalledApp } from "./apps";
import { addEndpoint, closeAppClient, discoveryEndpoints, openInstalledApp, removeEndpoint, setEndpointOn, uninstallApp, UNINSTALLED, useDiscoveryEndpoints } from "./appRuntime";
import { forgetOAuth, useMcpOAuth } from "./oauth";
import { authorizeMcpServer } from "./sources";

const chip = (c: Capability) => (c.kind === "tool.call" ? `tool: ${c.toolId}` : c.kind === "data.share" ? `data: ${c.scope}` : `network: ${c.domain}`);

function AppRow({ a, pinned }: { a: InstalledApp; pinned: boolean }) {
  const signedIn = useMcpOAuth((s) => s.byServerId[a.entry.id]?.status === "authorized");
  const name = a.entry.name;
  const builtIn = a.source.kind === "builtin";
  const signIn = async () => {
    toast(`Signing in to ${name}…`, 3000);
    try {
      await authorizeMcpServer({ id: a.entry.id, label: name, url: a.entry.endpoint.url, transport: a.entry.endpoint.type === "sse" ? "sse" : "streamableHttp", enabled: true, auth: { kind: "oauth" } });
      await closeAppClient(a.entry.id);
      toast(`Signed in to ${name}.`, 3000);
    } catch (e) {
      toast(`Couldn't sign in to ${name}: ${errorText(e)}`, 6000, { important: true });
    }
  };
  const signOut = async () => {
    await forgetOAuth(a.entry.id);
    await closeAppClient(a.entry.id);
    toast(`Signed out of ${name}.`, 3000);
  };
  const open = async () => {
    const r = await openInstalledApp(a);
    if (!r.ok) toast(r.text, 6000, { important: true });
  };
  return (
    <li className="mcpapp-installed" data-mcpapp-installed={a.entry.id}>
      <strong>
        {pinned ? "📌 " : ""}
        {name}
      </strong>
      <label className="switch">
        <input type="checkbox" checked={a.enabled} onChange={(e) => installedApps.setEnabled(a.entry.id, e.target.checked)} /> Enabled
      </label>
      <div className="chips">
        {a.grantedCapabilities.length === 0 ? (
          <span className="muted">No granted capabilities</span>
        ) : (
          a.grantedCapabilities.map((c) => (
            <button key={chip(c)} className="chip" title="Remove this grant" onClick={() => installedApps.revoke(a.entry.id, c)}>
              {chip(c)} ✕
            </button>
          ))
        )}
      </div>
      <button onClick={() => void open()}>Open</button>
      <button onClick={() => (pinned ? installedApps.unpin(a.entry.id) : installedApps.pin(a.entry.id))}>{pinned ? "Unpin" : "Pin"}</button>
      {!builtIn &&
        (signedIn ? (
          <>
            <span>● Connected</span>
            <button onClick={() => void signIn()}>Re-authorize</button>
            <button onClick={() => void signOut()}>Sign out</button>
          </>
        ) : (
          <button onClick={() => void signIn()}>Sign in</button>
        ))}
      {!builtIn && (
        <button onClick={() => void uninstallApp(a.entry.id).then(() => toast(UNINSTALLED(name), 3000))}>Uninstall</button>
      )}
    </li>
  );
}

/** Where the gallery finds apps: the built-in registries and the user's own, each switched on or off. */
function Registries() {
  useDiscoveryEndpoints((s) => s.endpoints);
  const [label, setLabel] = useState("");
  const [url, setUrl] = useState("");
  const valid = (() => {
    try {
      return /^https?:$/.test(new URL(url.trim()).protocol) && !!label.trim();
    } catch {
      return false;
    }
  })();
  return (
    <div className="mcp-registries" data-mcp-registries>
      <h3>App registries</h3>
      <ul>
        {discoveryEndpoints().map((e) => (
          <li key={e.id} className="mcpapp-installed">
            <label className="switch">
              <input type="checkbox" checked={e.on} disabled={!e.url} onChange={(ev) => setEndpointOn(e.id, ev.target.checked)} /> {e.label}
            </label>
            <span className="muted">{e.url || "(no address configured)"}</span>
            {!e.builtIn && <button onClick={() => removeEndpoint(e.id)}>Remove</button>}
          </li>
        ))}
      </ul>
      <div className="mcpapp-installed">
        <input value={label} placeholder="Name" onChange={(e) => setLabel(e.target.value)} />
        <input value={url} placeholder="https://registry.example/v0/servers" onChange={(e) => setUrl(e.target.value)} />
        <button
          disabled={!valid}
          onClick={() => {
            addEndpoint(label.trim(), url.trim());
            setLabel("");
            setUrl("");
          }}
        >
          Add registry
        </button>
      </div>
    </div>
  );
}

/** The installed apps by kind, each with its grants; the settings page and the Apps canvas show it. */
export function InstalledAppsList() {
  const apps = useInstalledApps((s) => s.apps);
  const pinned = useInstalledApps((s) => s.pinned);
  const list = Object.values(apps).sort((x, y) => Number(pinned.includes(y.entry.id)) - Number(pinned.includes(x.entry.id)));
  const kindOf = (a: InstalledApp) => (a.source.kind === "builtin" ? a.entry.uiKind : a.resolvedUiKind);
  const sections: Array<[string, InstalledApp[]]> = [
    ["MCP Apps", list.filter((a) => kindOf(a) === "html" || kindOf(a) === "native")],
    ["MCP Services", list.filter((a) => kindOf(a) === "none")],
    ["Detecting…", list.filter((a) => kindOf(a) === undefined)],
  ];
  return (
    <div className="mcpapps-settings" data-mcpapps-installed>
      {sections
        .filter(([, l]) => l.length > 0)
        .map(([title, l]) => (
          <div key={title}>
            <h3>
              {title} <span className="muted">{l.length} installed</span>
            </h3>
            <ul>
              {l.map((a) => (
                <AppRow key={a.entry.id} a={a} pinned={pinned.includes(a.entry.id)} />
              ))}
            </ul>
          </div>
        ))}
    </div>
  );
}

export function InstalledAppsSettings() {
  return (
    <div className="mcpapps-settings" data-mcpapps-settings>
      <Registries />
      <InstalledAppsList />
    </div>
  );
}
