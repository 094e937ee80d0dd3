// The capability catalogue: one action per category, so asking what the app
// can do lists it by kind.

import { acted } from "../core/actionBus";
import type { ActionSpec } from "../router";
import { callHost } from "./hostBridge";
import { READ, done, notWired } from "./appShared";

// ---- the capability catalogue

export const CATALOG_CATEGORIES: Array<[string, string]> = [
  ["canvas", "Canvases"],
  ["overlay", "Overlays"],
  ["viewer", "Viewers"],
  ["action", "Actions"],
  ["mcp", "MCP tools"],
  ["morphview", "MorphViews"],
];

export const catalog: ActionSpec[] = CATALOG_CATEGORIES.map(([category, label]) => ({
  id: `catalog.show.${category}`,
  surface: "*",
  label: `Catalog: ${label}`,
  description: `Shows the ${label.toLowerCase()} of the capability catalogue in a table.`,
  examples: [`show catalog ${label.toLowerCase()}`, `list all ${label.toLowerCase()}`, `catalog ${label.toLowerCase()}`],
  flow: "out",
  effects: READ,
  patterns: [new RegExp(`^(?:show|list)(?: the)?(?: catalog(?:ue)?| all)? ${label.toLowerCase().replace(/s$/, "")}s?$`, "i")],
  handler: () => {
    const query = {
      tool: "catalog.list",
      uri: "morphserver://catalog",
      render: "table",
      label: `Catalog · ${label}`,
      toolArgs: { category },
    };
    return done(callHost("openMorphview", query)) ? acted(`showing catalog ${label.toLowerCase()}`) : notWired("The catalogue");
  },
}));
