// The sheet's menus: the right-click menu of a cell, a row or a column
// header, and the column menu with its sort and value filter.

import { useEffect, useMemo, useState } from "react";
import { indexToCol } from "../../workbook";
import { distinctValues, filterCountText, hasHeaderRow } from "./ops";
import { SheetModel } from "./model";

export type Menu = { x: number; y: number; kind: "row" | "col" | "cell"; r: number; c: number } | null;

export function menuItems(menu: NonNullable<Menu>, m: SheetModel, act: { copy(): void; paste(): void; refuse(): boolean }): { label: string; run: () => void }[] {
  const row = `Delete row ${menu.r + 1}`;
  const col = `Delete column ${indexToCol(menu.c)}`;
  const guard = (f: () => void) => () => {
    if (!act.refuse()) f();
  };
  const insRow = (below: boolean) => guard(() => m.structural("insert", "row", menu.r + (below ? 1 : 0)));
  const insCol = (right: boolean) => guard(() => m.structural("insert", "col", menu.c + (right ? 1 : 0)));
  const delRow = guard(() => m.structural("delete", "row", menu.r));
  const delCol = guard(() => m.structural("delete", "col", menu.c));
  if (menu.kind === "row")
    return [
      { label: "Insert row above", run: insRow(false) },
      { label: "Insert row below", run: insRow(true) },
      { label: row, run: delRow },
    ];
  if (menu.kind === "col")
    return [
      { label: "Insert column left", run: insCol(false) },
      { label: "Insert column right", run: insCol(true) },
      { label: col, run: delCol },
    ];
  return [
    { label: "Copy", run: act.copy },
    { label: "Paste", run: act.paste },
    { label: "Insert row above", run: insRow(false) },
    { label: "Insert column left", run: insCol(false) },
    { label: row, run: delRow },
    { label: col, run: delCol },
    { label: "Clear contents", run: guard(() => m.clearRect(m.selection())) },
  ];
}

export function ContextMenu({ menu, items, onClose }: { menu: NonNullable<Menu>; items: { label: string; run: () => void }[]; onClose: () => void }) {
  useEffect(() => {
    const close = (e: MouseEvent) => {
      if (!(e.target instanceof Element && e.target.closest(".sheet-menu"))) onClose();
    };
    const esc = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("mousedown", close);
    window.addEventListener("keydown", esc);
    return () => {
      window.removeEventListener("mousedown", close);
      window.removeEventListener("keydown", esc);
    };
  }, [onClose]);
  return (
    <ul className="sheet-menu" role="menu" style={{ left: menu.x, top: menu.y }}>
      {items.map((it) => (
        <li key={it.label}>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              onClose();
              it.run();
            }}
          >
            {it.label}
          </button>
        </li>
      ))}
    </ul>
  );
}

export function ColumnMenu({ col, model, current, onClose, onSort }: { col: number; model: SheetModel; current?: Set<string>; onClose: () => void; onSort: (dir: "asc" | "desc") => void }) {
  const values = useMemo(() => {
    const data = model.dataRect();
    if (!data) return [];
    const first = Array.from({ length: data.c1 + 1 }, (_, c) => model.shownText(0, c));
    const start = hasHeaderRow(first) ? 1 : 0;
    return distinctValues(Array.from({ length: data.r1 - start + 1 }, (_, i) => model.shownText(start + i, col)));
  }, [model, col]);
  const [checked, setChecked] = useState<Set<string>>(() => new Set(current ?? values));
  const [search, setSearch] = useState("");
  const shown = values.filter((v) => v.toLowerCase().includes(search.toLowerCase()));
  return (
    <div className="sheet-col-menu" role="dialog" aria-label={`Column ${indexToCol(col)}`}>
      <button type="button" onClick={() => onSort("asc")}>Sort A → Z</button>
      <button type="button" onClick={() => onSort("desc")}>Sort Z → A</button>
      <hr />
      <input aria-label="Search values" placeholder="Search" value={search} onChange={(e) => setSearch(e.target.value)} />
      <div className="filter-links">
        <button type="button" onClick={() => setChecked(new Set(values))}>All</button>
        <button type="button" onClick={() => setChecked(new Set())}>None</button>
        <span>{filterCountText(checked.size, values.length)}</span>
      </div>
      <ul className="filter-values">
        {shown.length === 0 && <li className="muted">No values match the search.</li>}
        {shown.map((v) => (
          <li key={v}>
            <label>
              <input
                type="checkbox"
                checked={checked.has(v)}
                onChange={(e) => {
                  const next = new Set(checked);
                  if (e.target.checked) next.add(v);
                  else next.delete(v);
                  setChecked(next);
                }}
              />
              {v}
            </label>
          </li>
        ))}
      </ul>
      <button
        type="button"
        className="primary"
        onClick={() => {
          if (checked.size === values.length) model.filters.delete(col);
          else model.filters.set(col, checked);
          model.notify();
          onClose();
        }}
      >
        Apply
      </button>
      {current && (
        <button
          type="button"
          onClick={() => {
            model.filters.delete(col);
            model.notify();
            onClose();
          }}
        >
          Clear filter on this column
        </button>
      )}
      <button type="button" onClick={onClose}>Close</button>
    </div>
  );
}
