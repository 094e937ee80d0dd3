// The export dialog (Ctrl+Shift+E and the Export button): the formats of the
// canvas on screen, then the whole workspace. A format may run a step of its
// own first (a warning to confirm); the file goes out through the save dialog.

import { useState } from "react";
import { activeCanvas } from "../canvas/active";
import { canvasFor, type ExportFormat } from "../canvas/registry";
import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import { saveExport } from "../store/workspaceFiles";
import { useWorkspaceStore } from "../store/workspaceStore";
import { exportWorkspace } from "./fileActions";
import { setLayers } from "./layers";
import { Modal } from "./Modal";

export const openExportDialog = () => setLayers({ exportDialog: true });
const close = () => setLayers({ exportDialog: false });

/** The formats offered for the canvas on screen (none when no editor is mounted). */
export function exportFormatsOnScreen(): { formats: ExportFormat[]; kindLabel: string | null } {
  const a = activeCanvas();
  const kind = a ? canvasFor(a.kind) : undefined;
  return { formats: kind?.exportFormats ?? [], kindLabel: kind?.label ?? null };
}

/** Exports the page on screen, or with `book` every page of its kind as one book when the format offers that. */
export async function exportPageAs(format: ExportFormat, book = false): Promise<string | "web" | null> {
  const a = activeCanvas();
  if (!a) return null;
  if (format.before && !(await format.before(a.handle))) return null;
  const title = useWorkspaceStore.getState().packs[a.pageId]?.title ?? "Untitled";
  if (format.save) return format.save(a.handle, title);
  if (!format.handler) return null;
  const whole = book && !!format.book;
  const { blob, filename } = whole ? await format.book!(a.handle) : await format.handler(a.handle, title);
  const bytes = new Uint8Array(await blob.arrayBuffer());
  const ext = format.ext.replace(/^\./, "");
  return saveExport(bytes, filename, blob.type || "application/octet-stream", whole ? { door: "export-modal", subject: "workspace", format: ext } : { door: "export-modal", subject: "pack", pageId: a.pageId, format: ext });
}

export function ExportDialog() {
  const [{ formats, kindLabel }] = useState(exportFormatsOnScreen);
  const [busy, setBusy] = useState(false);
  const [book, setBook] = useState(false);
  const run = async (f: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await f();
      close();
    } catch (e) {
      toast(`Export failed: ${errorText(e)}`, 5000);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal title="Export" onClose={close}>
      <div className="export-dialog">
        {kindLabel && formats.length > 0 && (
          <section>
            <h4>{kindLabel}</h4>
            {formats.some((f) => f.book) && (
              <label className="export-scope">
                <input type="checkbox" checked={book} disabled={busy} onChange={(e) => setBook(e.target.checked)} /> Every {kindLabel.toLowerCase()} of this workspace as one book
              </label>
            )}
            <ul className="export-formats">
              {formats.map((f) => (
                <li key={f.id}>
                  <button type="button" disabled={busy} data-format={f.id} title={f.description} onClick={() => void run(() => exportPageAs(f, book))}>
                    {f.label} <span className="muted">{f.ext}</span>
                  </button>
                  {f.description && <span className="export-format-note muted">{f.description}</span>}
                </li>
              ))}
            </ul>
          </section>
        )}
        <section>
          <button type="button" disabled={busy} data-format="workspace" onClick={() => void run(exportWorkspace)}>
            Export workspace
          </button>
        </section>
        <footer>
          <button type="button" onClick={close}>
            Cancel
          </button>
        </footer>
      </div>
    </Modal>
  );
}
