// The canvases of this build register here; each loads its feature's chunk
// the first time one of its pages shows.

import { atlasCanvas } from "../atlas";
import { docCanvas } from "../docs";
import { homeCanvas } from "../home";
import { registerCanvas } from "../canvas/registry";
import { registerBuiltInGuides } from "./canvasGuides";
import { settingsCanvas } from "../settings";
import { sheetCanvas } from "../sheets";
import { slidesCanvas } from "../slides";

export function registerBuiltInCanvases(): void {
  registerCanvas(atlasCanvas);
  registerCanvas(docCanvas);
  registerCanvas(homeCanvas);
  registerCanvas(settingsCanvas);
  registerCanvas(sheetCanvas);
  registerBuiltInGuides();
  registerCanvas(slidesCanvas);
}
