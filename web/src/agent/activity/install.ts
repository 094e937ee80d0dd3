// Start-up of the agent's tools and activity centre in a window.

import { installBuiltinToolTables } from "../tools/builtins";
import { registerToolTable } from "../tools/registry";
import { ACTIVITY_POPOUT_LABEL, broadcastPort, eventPort, startMainMirror } from "./mirror";
import { outputToolTable } from "./outputTools";

let installed = false;

/**
 * Registers the built-in tool tables; the main window also starts its side of
 * the activity centre's mirror (the centre's pop-out starts its own side).
 */
export function installAgentTools(role: "main" | "popout" = "main"): void {
  if (installed) return;
  installed = true;
  installBuiltinToolTables();
  registerToolTable("output", outputToolTable);
  if (role === "main") startMainMirror(broadcastPort() ?? eventPort(ACTIVITY_POPOUT_LABEL));
}
