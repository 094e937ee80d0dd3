// The shell's dialogs over the page, each shown while its layer is on.

import { ChoiceOverlay } from "./ChoiceOverlay";
import { HelpDialog } from "./HeaderParts";
import { ConfigViewer } from "./ConfigViewer";
import { ExportDialog } from "./ExportDialog";
import { OpenDocumentDialog } from "./OpenDocumentDialog";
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
      {l.help && <HelpDialog />}
      {l.openDoc && <OpenDocumentDialog />}
      {l.report && <ReportDialog />}
      {l.palette && <Palette />}
      {l.exportDialog && <ExportDialog />}
      <ChoiceOverlay />
    </>
  );
}
