// Artifact pages: the canvas of kind "artifact", its content record and
// versions, keeping, export and the document embeds.
import type { CanvasKind } from "../../canvas/registry";
import { emptyArtifact } from "./content";

export * from "./content";
export { videoPlan, VIDEO_ALLOW, VIDEO_PLACEHOLDER } from "./video";
export { artifactEmbedView, videoView } from "./embedViews";
export { installArtifactExportCapture } from "./exportCapture";
export { keepArtifactPack, parkedArtifact, installArtifactParking, restoreParked } from "./keep";

export const artifactCanvas: CanvasKind = {
  type: "artifact",
  label: "Artifact",
  contentType: "html-artifact",
  defaultExportExt: ".html",
  load: () => import("./ArtifactCanvas"),
  createDefaultContent: emptyArtifact,
};
export { ArtifactOverlay, setArtifactPopout, type ArtifactOverlayState } from "./ArtifactOverlay";
export { requestKeep, KEEP_CHANNEL } from "./keep";
