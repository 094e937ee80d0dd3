// The document importer's engines in the Airlock's table. Word and PDF parse
// in a worker inside the frame, where the wall-time budget can stop them.

import { registerImporterEngine } from "../../../airlock";

let installed = false;

export function installDocumentEngines(): void {
  if (installed) return;
  installed = true;
  registerImporterEngine({
    module: "docx-import",
    tier: "frame+worker",
    load: async () => (await import("virtual:airlock-engine/docx-import")).default,
  });
  registerImporterEngine({
    module: "pdf-import",
    tier: "frame+worker",
    load: async () => (await import("virtual:airlock-engine/pdf-import")).default,
  });
}
