// The sheet's toolbar (number formats, styles, colours, borders, import,
// find, conditional formats, charts) and the conditional-format dialog.

import { useState, type CSSProperties } from "react";
import {
  COLOR_PALETTE,
  COND_OP_SYMBOLS,
  COND_STYLE_PRESETS,
  CURRENCY_SYMBOLS,
  defaultDecimals,
  formatRef,
  indexToCol,
  newCondRuleId,
  styleToCss,
  type Cell,
  type CondOp,
  type CondRule,
  type CurrencySymbol,
} from "../../workbook";
import { SheetModel } from "./model";

export function Toolbar({ model, readOnly, refuse, onImport, onFind, onCond, onChart }: { model: SheetModel; readOnly: boolean; refuse: () => boolean; onImport: () => void; onFind: () => void; onCond: () => void; onChart: () => void }) {
  const [open, setOpen] = useState<null | "color" | "bg" | "currency">(null);
  const sel = model.selection();
  const style = (key: "bold" | "italic") => () => !refuse() && model.setStyle(sel, key, model.allHave(sel, key) ? undefined : true);
  const setFmt = (make: (c: Cell | undefined) => Cell | undefined) => !refuse() && model.setFormat(sel, make);
  const percent = () => {
    if (refuse()) return;
    let all = true;
    for (let r = sel.r0; r <= sel.r1; r++) for (let c = sel.c0; c <= sel.c1; c++) if (model.cell(r, c)?.format?.kind !== "percent") all = false;
    model.setFormat(sel, (cell) => {
      const num = cell && !cell.formula && /^[-+]?(\d+(\.\d*)?|\.\d+)$/.test(cell.value.trim()) ? Number(cell.value) : null;
      if (all) {
        if (!cell) return cell;
        const next: Cell = { ...cell };
        delete next.format;
        if (num !== null) next.value = String(Math.round(num * 100 * 1e10) / 1e10);
        return next;
      }
      const decimals = cell?.format && "decimals" in cell.format ? cell.format.decimals : undefined;
      const next: Cell = { ...(cell ?? { value: "" }), format: { kind: "percent", ...(decimals !== undefined ? { decimals } : {}) } };
      if (num !== null && Math.abs(num) > 1) next.value = String(num / 100);
      return next;
    });
  };
  const decimals = (d: number) =>
    setFmt((cell) => {
      const f = cell?.format ?? { kind: "number" as const };
      if (f.kind === "date" || f.kind === "code") return cell;
      const cur = f.decimals ?? defaultDecimals(f);
      return { ...(cell ?? { value: "" }), format: { ...f, decimals: Math.max(0, Math.min(8, cur + d)) } };
    });
  const palette = (key: "color" | "bg") => (
    <div className="palette" role="menu">
      {COLOR_PALETTE.map((c) => (
        <button key={c} type="button" aria-label={c} style={{ background: c }} onClick={() => (setOpen(null), !refuse() && model.setStyle(sel, key, key === "bg" ? `${c}4d` : c))} />
      ))}
      <button type="button" onClick={() => (setOpen(null), !refuse() && model.setStyle(sel, key, undefined))}>Clear</button>
    </div>
  );
  return (
    <div className="sheet-toolbar" role="toolbar" aria-label="Format">
      <button type="button" aria-label="Import" title="Import a CSV or Excel file into this tab" disabled={readOnly} onClick={onImport}>⇪</button>
      <button type="button" aria-label="Bold" disabled={readOnly} onClick={style("bold")}><b>B</b></button>
      <button type="button" aria-label="Italic" disabled={readOnly} onClick={style("italic")}><i>I</i></button>
      <span className="tool-pop">
        <button type="button" aria-label="Text color" disabled={readOnly} onClick={() => setOpen(open === "color" ? null : "color")}>A</button>
        {open === "color" && palette("color")}
      </span>
      <span className="tool-pop">
        <button type="button" aria-label="Fill color" disabled={readOnly} onClick={() => setOpen(open === "bg" ? null : "bg")}>▦</button>
        {open === "bg" && palette("bg")}
      </span>
      <span className="tool-pop">
        <button type="button" aria-label="Currency format" disabled={readOnly} onClick={() => setOpen(open === "currency" ? null : "currency")}>$</button>
        {open === "currency" && (
          <div className="palette" role="menu">
            {CURRENCY_SYMBOLS.map((s) => (
              <button key={s} type="button" onClick={() => (setOpen(null), setFmt((c) => ({ ...(c ?? { value: "" }), format: { kind: "currency", currency: s as CurrencySymbol, decimals: 2 } })))}>{s}</button>
            ))}
            <button type="button" onClick={() => (setOpen(null), setFmt((c) => { if (!c) return c; const n = { ...c }; delete n.format; return n; }))}>Clear number format</button>
          </div>
        )}
      </span>
      <button type="button" aria-label="Percent" disabled={readOnly} onClick={percent}>%</button>
      <button type="button" aria-label="More decimals" disabled={readOnly} onClick={() => decimals(1)}>.0+</button>
      <button type="button" aria-label="Fewer decimals" disabled={readOnly} onClick={() => decimals(-1)}>.0-</button>
      <button type="button" onClick={onCond}>Conditional formatting</button>
      <button type="button" onClick={onChart}>Chart</button>
      <button type="button" aria-label="Find" onClick={onFind}>⌕</button>
    </div>
  );
}

export function CondDialog({ model, onClose, refuse }: { model: SheetModel; onClose: () => void; refuse: () => boolean }) {
  const sel = model.selection();
  const wholeCol = sel.c0 === sel.c1 && sel.r0 === 0 && sel.r1 === model.sheet.rows - 1;
  const initial = wholeCol ? indexToCol(sel.c0) : sel.r0 === sel.r1 && sel.c0 === sel.c1 ? "A" : `${formatRef(sel.c0, sel.r0)}:${formatRef(sel.c1, sel.r1)}`;
  const [rangeText, setRange] = useState(initial);
  const [op, setOp] = useState<CondOp>("gt");
  const [operand, setOperand] = useState("");
  const [preset, setPreset] = useState(0);
  const rules = model.sheet.condRules ?? [];
  const setRules = (next: CondRule[]) => {
    if (refuse()) return;
    const s = { ...model.sheet };
    if (next.length) s.condRules = next;
    else delete s.condRules;
    model.apply(s);
  };
  return (
    <div className="overlay-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="overlay cond-dialog" role="dialog" aria-label="Conditional formatting">
        <header>
          <strong>Conditional formatting</strong>
        </header>
        {rules.length === 0 ? (
          <p className="muted">No rules yet.</p>
        ) : (
          <ul className="cond-rules">
            {rules.map((r) => (
              <li key={r.id}>
                <span>{r.range}</span> <span>{COND_OP_SYMBOLS[r.op]}</span> <span>{r.operand}</span>{" "}
                <span className="sample" style={styleToCss(r.style) as CSSProperties}>Aa</span>
                <button type="button" onClick={() => setRules(rules.filter((x) => x.id !== r.id))}>Delete rule</button>
              </li>
            ))}
          </ul>
        )}
        <div className="cond-add">
          <input aria-label="Range" placeholder="B or B2:B50" value={rangeText} onChange={(e) => setRange(e.target.value)} />
          <select aria-label="Operator" value={op} onChange={(e) => setOp(e.target.value as CondOp)}>
            {(Object.keys(COND_OP_SYMBOLS) as CondOp[]).map((k) => (
              <option key={k} value={k}>{COND_OP_SYMBOLS[k]}</option>
            ))}
          </select>
          <input aria-label="Value" value={operand} onChange={(e) => setOperand(e.target.value)} />
          <select aria-label="Style" value={preset} onChange={(e) => setPreset(Number(e.target.value))}>
            {COND_STYLE_PRESETS.map((p, i) => (
              <option key={p.label} value={i}>{p.label}</option>
            ))}
          </select>
          <button
            type="button"
            disabled={!rangeText.trim() || !operand.trim()}
            onClick={() => {
              setRules([...rules, { id: newCondRuleId(), range: rangeText.trim().toUpperCase(), op, operand, style: COND_STYLE_PRESETS[preset].style }]);
              setOperand("");
            }}
          >
            Add
          </button>
        </div>
        <footer>
          <button type="button" onClick={onClose}>Close</button>
        </footer>
      </div>
    </div>
  );
}
