// The apps rail: content canvases, apps, then diagnostics and settings.

import { surfacePluginOf } from "../canvas/registry";
import { useWorkspaceStore } from "../store/workspaceStore";
import { openSettings, openSurface, useSettingsSection } from "../ops/navigate";
import { PinnedApps } from "./PinnedApps";
import { APPS_RAIL, BOTTOM_RAIL, CONTENT_RAIL, isRailItemActive, type RailItem } from "./rails";

export function AppsRail() {
  const kind = useWorkspaceStore((s) => s.packs[s.currentPackId]?.canvasType ?? "doc");
  const surface = surfacePluginOf(kind);
  const section = useSettingsSection((s) => s.section);
  const button = (r: RailItem) => {
    const on = isRailItemActive(r, surface, section);
    return (
    <button
      key={r.id}
      type="button"
      className={on ? "rail-item on" : "rail-item"}
      title={r.label}
      aria-label={r.label}
      aria-current={on ? "page" : undefined}
      onClick={() => (r.canvas === "diagnostics" ? openSettings("diagnostics") : openSurface(r.canvas))}
    >
      <span className="glyph" aria-hidden>
        {r.glyph}
      </span>
      <span className="label">{r.label}</span>
    </button>
    );
  };
  return (
    <nav className="apps-rail" aria-label="Apps">
      {CONTENT_RAIL.map(button)}
      <hr />
      {APPS_RAIL.map(button)}
      <PinnedApps />
      <div className="spacer" />
      <hr />
      {BOTTOM_RAIL.map(button)}
    </nav>
  );
}
