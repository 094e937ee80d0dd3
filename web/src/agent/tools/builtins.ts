// The tool tables that live below the features: the generic canvas tools and
// the web-search tools of the AI providers, and the local daemon's model tools.

import { searchBackendsTool, setSearchBackendTool, webSearchTool } from "../../ai/search";
import { registerCanvasTools } from "../../canvas/tools";
import { registerZanuLocalTools } from "../../connections";
import { registerToolTable } from "./registry";
import { installPageDeleteStaging } from "./stagedPages";
import type { ToolEntry } from "./types";

export function webSearchToolTable(): ToolEntry[] {
  return [
    {
      def: {
        name: "agent_tools_web_search_both",
        description:
          "Searches the web through the hub and answers numbered sources with titles, links and snippets (and a synthesized answer in integrated mode). Cite the sources you use.",
        inputSchema: {
          type: "object",
          properties: {
            query: { type: "string", description: "What to search for." },
            mode: { type: "string", enum: ["integrated", "raw"], description: "integrated (default): sources and a synthesized answer; raw: sources only." },
            maxResults: { type: "integer", description: "At most this many sources (default 10, at most 50)." },
            freshness: { type: "string", enum: ["any", "day", "week", "month", "year"], description: "Only sources published within this period." },
          },
          required: ["query"],
        },
        mode: "both",
      },
      dispatch: (input) => webSearchTool(input),
    },
    {
      def: {
        name: "agent_tools_websearch_backends_both",
        description: "Lists the hub's web-search backends and which one is active.",
        inputSchema: { type: "object", properties: {} },
        mode: "both",
      },
      dispatch: () => searchBackendsTool(),
    },
    {
      def: {
        name: "agent_tools_websearch_backend_set_headed",
        description: 'Chooses the web-search backend the hub should prefer ("default" clears the choice).',
        inputSchema: { type: "object", properties: { provider: { type: "string", description: "A backend id from agent_tools_websearch_backends_both, or \"default\"." } }, required: ["provider"] },
      },
      dispatch: (input) => setSearchBackendTool(input),
    },
  ];
}

/** Registers the built-in tables (again: the same tables replace themselves). */
export function installBuiltinToolTables(): void {
  registerCanvasTools(registerToolTable);
  registerToolTable("web", webSearchToolTable);
  registerZanuLocalTools(registerToolTable);
  installPageDeleteStaging();
}
