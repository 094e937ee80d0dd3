// The shell's dialogs over the page, each shown while its layer is on.

import { ConfigViewer } from "./ConfigViewer";
import { ExportDialog } from "./ExportDialog";
import { useLayers } from "./layers";
import { Palette } from "./Palette";
import { ReportDialog } from "./ReportDialog";
import { ShortcutSheet } from "./ShortcutSheet";

export function GlobalLayers() {
  const l = useLayers();
  return (
    <>
      {l.sheet && <ShortcutSheet />}
      {l.config && <ConfigViewer />}
      {l.report && <ReportDialog />}
      {l.palette && <Palette />}
      {l.exportDialog && <ExportDialog />}
    </>
  );
}
