// What the rest of the page may use of the Atlas (loaded on demand).

import type { CanvasKind } from "../canvas/registry";

export const atlasCanvas: CanvasKind = { type: "atlas", label: "Atlas", load: () => import("./AtlasCanvas") };
