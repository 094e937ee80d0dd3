// Start-up of the agent's tools and activity centre in a window.

import { installBuiltinToolTables } from "../tools/builtins";
import { registerToolTable } from "../tools/registry";
import { outputToolTable } from "./outputTools";

let installed = false;

export function installAgentTools(): void {
  if (installed) return;
  installed = true;
  installBuiltinToolTables();
  registerToolTable("output", outputToolTable);
}
