// The apps rail: content canvases, apps, then diagnostics and settings.

import { surfacePluginOf } from "../canvas/registry";
import { useWorkspaceStore } from "../store/workspaceStore";
import { openSettings, openSurface } from "../ops/navigate";
import { APPS_RAIL, BOTTOM_RAIL, CONTENT_RAIL, type RailItem } from "./rails";

export function AppsRail() {
  const kind = useWorkspaceStore((s) => s.packs[s.currentPackId]?.canvasType ?? "doc");
  const surface = surfacePluginOf(kind);
  const button = (r: RailItem) => (
    <button
      key={r.id}
      type="button"
      className={surface === r.id ? "rail-item on" : "rail-item"}
      title={r.label}
      aria-label={r.label}
      aria-current={surface === r.id ? "page" : undefined}
      onClick={() => (r.canvas === "diagnostics" ? openSettings("diagnostics") : openSurface(r.canvas))}
    >
      <span className="glyph" aria-hidden>
        {r.glyph}
      </span>
      <span className="label">{r.label}</span>
    </button>
  );
  return (
    <nav className="apps-rail" aria-label="Apps">
      {CONTENT_RAIL.map(button)}
      <hr />
      {APPS_RAIL.map(button)}
      <div className="spacer" />
      <hr />
      {BOTTOM_RAIL.map(button)}
    </nav>
  );
}
