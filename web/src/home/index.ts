// What the rest of the page may use of the home page (loaded on demand).

import type { CanvasKind } from "../canvas/registry";

export const homeCanvas: CanvasKind = { kind: "home", label: "Home", load: () => import("./HomeCanvas") };
