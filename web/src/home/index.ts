// What the rest of the page may use of the home page (loaded on demand).

import type { CanvasKind } from "../canvas/registry";

export const homeCanvas: CanvasKind = { type: "home", label: "Home", load: () => import("./HomeCanvas") };
export { setMailCardsSource, setDraftsSource, setQuickActions, type DraftsSource } from "./cards";
