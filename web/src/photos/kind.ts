// The Photos canvas kind: a global page showing the photo library.

import type { CanvasKind } from "../canvas/registry";
import { PHOTOS_AI_SYSTEM } from "./toolNames";

export const photosCanvas: CanvasKind = {
  type: "photos",
  label: "Photos",
  load: () => import("./PhotosCanvas"),
  aiSystemPrompt: PHOTOS_AI_SYSTEM,
  contentType: "photos-library",
};
