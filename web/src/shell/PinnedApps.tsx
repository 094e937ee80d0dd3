// The pinned MCP apps in the apps rail, in pinned order, under their divider.

import { useEffect, useState } from "react";
import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import { installedApps, useInstalledApps } from "../mcp";
import { openInstalledApp } from "../mcp";
import { openSurface } from "../ops/navigate";
import { useSeams, type PinnedApp, type PinnedAppsSource } from "./seams";

export const UNKNOWN_APP_MS = 2000;
export const APP_FAILED_MS = 3000;

/** Opens a pinned app, telling the user when it is unknown or fails. */
export async function openPinnedApp(source: PinnedAppsSource, id: string): Promise<void> {
  try {
    const known = await source.open(id);
    if (known === false) toast(`Unknown app: ${id}`, UNKNOWN_APP_MS);
  } catch (e) {
    toast(`✗ ${errorText(e)}`, APP_FAILED_MS);
  }
}

/**
 * The installed MCP apps the user pinned, in pinned order. Opening one runs
 * the app's launch checks; an app drawn inline is shown on the Apps canvas,
 * where its open instances live (an HTML app opens its own window).
 */
export function mcpPinnedApps(): PinnedAppsSource {
  return {
    list: () => {
      const { apps, pinned } = useInstalledApps.getState();
      return pinned.flatMap((id) => {
        const a = apps[id];
        return a ? [{ id, name: a.entry.name, icon: a.entry.iconUrl ?? null, enabled: a.enabled }] : [];
      });
    },
    open: async (id) => {
      const a = installedApps.get(id);
      if (!a) return false;
      const r = await openInstalledApp(a);
      if (!r.ok) throw new Error(r.text);
      if (r.instance) openSurface("apps");
      return true;
    },
    subscribe: (onChange) => useInstalledApps.subscribe(onChange),
  };
}

export const visiblePinned = (apps: readonly PinnedApp[]): PinnedApp[] => apps.filter((a) => a.enabled);

export function PinnedApps() {
  const source = useSeams((s) => s.pinnedApps);
  const [apps, setApps] = useState<PinnedApp[]>([]);
  useEffect(() => {
    if (!source) {
      setApps([]);
      return;
    }
    const read = () => {
      try {
        setApps(visiblePinned(source.list()));
      } catch {
        setApps([]);
      }
    };
    read();
    return source.subscribe?.(read);
  }, [source]);
  if (!source || apps.length === 0) return null;
  return (
    <>
      <hr className="pinned-divider" aria-label="Pinned apps" title="Pinned apps" />
      <div className="pinned-label muted">Pinned apps</div>
      {apps.map((a) => (
        <button key={a.id} type="button" className="rail-item pinned-app" title={a.name} aria-label={a.name} onClick={() => void openPinnedApp(source, a.id)}>
          <span className="glyph" aria-hidden>
            {a.icon ? <img src={a.icon} alt="" width={18} height={18} /> : "◇"}
          </span>
          <span className="label">{a.name}</span>
        </button>
      ))}
    </>
  );
}
