// The canvases of this build register here; each loads its feature's chunk
// the first time one of its pages shows.

import { registerToolTable } from "../agent/tools";
import { artifactCanvas, installArtifactParking } from "../artifacts/pages";
import { registerArtifactTools } from "../artifacts/tools";
import { atlasCanvas } from "../atlas";
import { docCanvas, docConverter } from "../docs";
import { homeCanvas } from "../home";
import { registerCanvas } from "../canvas/registry";
import { registerConverter } from "../store/converters";
import { popoutId } from "./popouts";
import { registerBuiltInGuides } from "./canvasGuides";
import { settingsCanvas } from "../settings";
import { sheetCanvas } from "../sheets";
import { registerSlideTools, slidesCanvas, slidesConverter } from "../slides";

export function registerBuiltInCanvases(): void {
  registerCanvas(artifactCanvas);
  // The rail's Artifact entry opens the workspace's one "playground" page: the artifact start screen.
  registerCanvas({ ...artifactCanvas, type: "playground" });
  installArtifactParking(() => popoutId() === null);
  registerArtifactTools(registerToolTable);
  registerCanvas(atlasCanvas);
  registerCanvas(docCanvas);
  // The document tools need the document library, which stays out of the start-up bundle.
  void Promise.all([import("../doc/tools"), import("../agent/tools")]).then(([docTools, registry]) => docTools.registerDocTools(registry.registerToolTable));
  registerConverter(docConverter);
  registerCanvas(homeCanvas);
  registerCanvas(settingsCanvas);
  registerCanvas(sheetCanvas);
  registerBuiltInGuides();
  registerCanvas(slidesCanvas);
  registerSlideTools(registerToolTable);
  registerConverter(slidesConverter);
}
