// The preview of a spreadsheet file (csv, tsv, xlsx, xlsm, xls): its first rows in a
// table with a sticky header row, what the import could not carry, and an
// "Open in Sheets" button that makes it a sheet page.

import { useEffect, useState } from "react";
import { toast } from "../../core/toast";
import { previewOf, type PreviewState } from "./model";

async function openInSheets(name: string, bytes: Uint8Array): Promise<void> {
  try {
    const [{ importSheetFile }, { landImportedPage }] = await Promise.all([import("../io/importFile"), import("../../doc/import/landing")]);
    const r = await importSheetFile(name, bytes);
    landImportedPage(name, r.title, r.workbook as never, { loss: r.loss, origin: { door: "file-picker", format: name.slice(name.lastIndexOf(".") + 1).toLowerCase(), bytes: bytes.length } }, undefined, true, "sheet");
  } catch (e) {
    toast(`Couldn't import ${name}: ${e instanceof Error ? e.message : String(e)}`, 6000);
  }
}

export function SheetFilePreview({ name, bytes }: { name: string; bytes: Uint8Array }) {
  const [state, setState] = useState<PreviewState | null>(null);
  useEffect(() => {
    let live = true;
    setState(null);
    void previewOf(name, bytes).then((s) => live && setState(s));
    return () => {
      live = false;
    };
  }, [name, bytes]);
  if (!state) return <div className="sheet-preview muted">Reading spreadsheet…</div>;
  if (state.kind === "message") return <div className="sheet-preview muted">{state.text}</div>;
  const [head, ...body] = state.rows;
  const width = Math.max(...state.rows.map((r) => r.length));
  const cells = (r: string[]) => Array.from({ length: width }, (_, i) => r[i] ?? "");
  return (
    <div className="sheet-preview">
      <div className="sheet-preview-bar">
        <span>{state.header}</span>
        <button type="button" onClick={() => void openInSheets(name, bytes)}>
          Open in Sheets
        </button>
      </div>
      {state.loss.length > 0 && (
        <ul className="sheet-preview-loss muted">
          {state.loss.slice(0, 8).map((l, i) => (
            <li key={i}>{l.detail}</li>
          ))}
        </ul>
      )}
      <div className="sheet-preview-scroll">
        <table>
          <thead>
            <tr>{cells(head!).map((c, i) => <th key={i} style={{ position: "sticky", top: 0 }}>{c}</th>)}</tr>
          </thead>
          <tbody>
            {body.map((r, ri) => (
              <tr key={ri}>{cells(r).map((c, i) => <td key={i}>{c}</td>)}</tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
