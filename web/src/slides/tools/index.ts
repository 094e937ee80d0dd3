// The slide tools of the agent tool catalogue and the seam the tool registry
// gathers them through.

import { registerCanvasAdapter, type ToolEntry } from "../../canvas/tools";
import { readDeck } from "../../deck";
import { useWorkspaceStore } from "../../store/workspaceStore";
import { slidesCanvasAdapter, type ArtifactLookup } from "./adapter";
import { slideToolTable } from "./tools";
import { installSlideDeleteStaging } from "./stagedDeletes";

export { listImages } from "./adapter";
export { onScreenDeck } from "./tools";

// A diagram block names its artifact page; the read gives that page's title.
const artifactPage: ArtifactLookup = (id) => {
  const page = useWorkspaceStore.getState().packs[id];
  return page ? { title: page.title?.trim() || "Untitled artifact" } : null;
};

export function registerSlideTools(registerToolTable: (surface: string, table: () => ToolEntry[]) => void): void {
  registerToolTable("slides", slideToolTable);
  registerCanvasAdapter("slides", (h) => slidesCanvasAdapter(h, readDeck, artifactPage));
  installSlideDeleteStaging();
}
