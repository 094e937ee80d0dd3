// The command palette: the shortcut table's actions, the rails and a few
// shell commands, filtered by what is typed.

import { useEffect, useRef, useState } from "react";
import { openSettings, openSurface } from "../ops/navigate";
import { exportWorkspace, importArchive } from "./fileActions";
import { setLayers } from "./layers";
import { useListKeys } from "./listKeys";
import { Modal } from "./Modal";
import { BOTTOM_RAIL, OFF_RAIL, TOP_RAIL } from "./rails";
import { SHORTCUTS, chordText } from "./shortcuts";

interface PaletteItem {
  label: string;
  keys?: string;
  run(): void;
}

export function paletteItems(): PaletteItem[] {
  return [
    ...SHORTCUTS.filter((s) => s.action !== "app.escape" && s.action !== "app.palette").map((s) => ({ label: s.label, keys: chordText(s.keys[0]), run: () => void s.run() })),
    ...[...TOP_RAIL, ...BOTTOM_RAIL].map((r) => ({ label: `Open ${r.label}`, run: () => void (r.canvas === "diagnostics" ? openSettings("diagnostics") : openSurface(r.canvas)) })),
    ...OFF_RAIL.map((r) => ({ label: `Open ${r.label}`, run: () => void openSurface(r.canvas) })),
    { label: "Report a bug", run: () => setLayers({ report: true }) },
    { label: "Open halm.config.toml", run: () => setLayers({ config: true }) },
    { label: "Import workspace archive", run: () => void importArchive() },
    { label: "Export workspace", run: () => void exportWorkspace() },
  ];
}

export function Palette() {
  const [q, setQ] = useState("");
  const items = paletteItems().filter((i) => i.label.toLowerCase().includes(q.trim().toLowerCase()));
  const close = () => setLayers({ palette: false });
  const run = (i: number) => {
    const item = items[i];
    if (!item) return;
    close();
    item.run();
  };
  const [sel, setSel] = useListKeys(items.length, run, close);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  return (
    <Modal title="Command palette" onClose={close} width={520}>
      <input
        ref={input}
        aria-label="Command"
        placeholder="Type a command…"
        value={q}
        onChange={(e) => {
          setQ(e.target.value);
          setSel(0);
        }}
      />
      <ul className="palette" role="listbox" aria-label="Commands">
        {items.map((i, n) => (
          <li key={i.label} role="option" aria-selected={n === sel}>
            <button type="button" className={n === sel ? "on" : undefined} onMouseEnter={() => setSel(n)} onClick={() => run(n)}>
              <span>{i.label}</span>
              {i.keys && <kbd>{i.keys}</kbd>}
            </button>
          </li>
        ))}
      </ul>
    </Modal>
  );
}
