// The shell's dialogs over the page, each shown while its layer is on.

import { lazy, Suspense } from "react";
import { loadTemplatePicker } from "../research";
import { AgentInstallReview } from "../agents";
import { ChoiceOverlay } from "./ChoiceOverlay";
import { HelpDialog } from "./HeaderParts";
import { ConfigViewer } from "./ConfigViewer";
import { ExportDialog } from "./ExportDialog";
import { OpenDocumentDialog } from "./OpenDocumentDialog";
import { setLayers, useLayers } from "./layers";
import { Palette } from "./Palette";
import { ReportDialog } from "./ReportDialog";
import { ShortcutSheet } from "./ShortcutSheet";

const TemplatePicker = lazy(loadTemplatePicker);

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
      {l.templates && (
        <Suspense fallback={null}>
          <TemplatePicker onClose={() => setLayers({ templates: false })} />
        </Suspense>
      )}
      <ChoiceOverlay />
      <AgentInstallReview />
    </>
  );
}
