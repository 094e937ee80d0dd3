// Artifact pages: the canvas of kind "artifact", its content record and
// versions, keeping, export and the document embeds.
import type { CanvasKind } from "../../canvas/registry";
import { emptyArtifact } from "./content";
import { ARTIFACT_EXPORT_FORMATS } from "./export";

export * from "./content";

export { installArtifactExportCapture } from "./exportCapture";
export { keepArtifactPack, installArtifactParking } from "./keep";

export const artifactCanvas: CanvasKind = {
  type: "artifact",
  label: "Artifact",
  contentType: "html-artifact",
  defaultExportExt: ".html",
  exportFormats: ARTIFACT_EXPORT_FORMATS,
  load: () => import("./ArtifactCanvas"),
  createDefaultContent: emptyArtifact,
};
export { ArtifactOverlay, setArtifactPopout } from "./ArtifactOverlay";

