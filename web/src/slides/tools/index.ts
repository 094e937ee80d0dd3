// The slide tools of the agent tool catalogue and the seam the tool registry
// gathers them through.

import type { ToolEntry } from "../../canvas/tools";
import { slideToolTable } from "./tools";
import { installSlideDeleteStaging } from "./stagedDeletes";

export { slideToolTable, createDeck, setSlide, deleteSlide, appendSlide, editDeck, setDeckStyle, readAccent, accentName, CAPACITY } from "./tools";
export { validateSlideArgs, buildSlide, readStyleArg, regionStyles, stripDescriptor } from "./args";
export { mergeSlide } from "./merge";
export { outline, slideIdAt, readAt, readAll, listImages, search, resolveHandle } from "./adapter";
export { onScreenDeck } from "./tools";

export function registerSlideTools(registerToolTable: (surface: string, table: () => ToolEntry[]) => void): void {
  registerToolTable("slides", slideToolTable);
  installSlideDeleteStaging();
}
