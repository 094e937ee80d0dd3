// The slide tools of the agent tool catalogue and the seam the tool registry
// gathers them through.

import type { ToolEntry } from "../../canvas/tools";
import { slideToolTable } from "./tools";

export { slideIdAt, readAll, listImages, search, resolveHandle } from "./adapter";
export { onScreenDeck } from "./tools";

export function registerSlideTools(registerToolTable: (surface: string, table: () => ToolEntry[]) => void): void {
  registerToolTable("slides", slideToolTable);
}
