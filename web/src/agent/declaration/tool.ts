// The declare tool as a registry entry, so the tool registry lists it beside
// the surfaces' tools. Dispatched directly it only checks and normalises a
// manifest: declaring performs nothing.

import type { ToolDef, ToolEntry } from "../../canvas/tools";
import { DECLARE_TOOL } from "./declare";
import { manifestSummary, normaliseManifest, validateManifest } from "./manifest";

export function declarationToolTable(): ToolEntry[] {
  return [
    {
      def: DECLARE_TOOL as unknown as ToolDef,
      dispatch: async (input) => {
        const errors = validateManifest(input);
        const manifest = normaliseManifest(input);
        if (!manifest) return `(declare_manifest: invalid manifest — ${errors.join("; ") || "nothing valid was declared"})`;
        return JSON.stringify({ declared: manifestSummary(manifest), manifest, ...(errors.length ? { normalised: errors } : {}) });
      },
    },
  ];
}

type TableSink = (surface: string, table: () => ToolEntry[]) => void;
export function registerDeclarationTools(registerToolTable: TableSink): void {
  registerToolTable("declaration", declarationToolTable);
}
