// Start-up of the agent's tools and activity centre in a window.

import { installBuiltinToolTables } from "../tools/builtins";
import { registerToolTable } from "../tools/registry";
import { listPopouts } from "../../commands/popouts";
import { isShell } from "../../core/shell";
import { ACTIVITY_POPOUT_LABEL, broadcastPort, eventPort, startMainMirror, watchPoppedOut } from "./mirror";
import { outputToolTable } from "./outputTools";
import { installActivityTestHooks } from "./testHooks";
import { useAgentActivityCenter } from "./store";
import { setAgentWorkProbe } from "../../ops/atlas";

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
  installActivityTestHooks();
  if (role !== "main") return;
  // The clean-up of empty pages never runs while a run of an agent is live: it may be writing them.
  setAgentWorkProbe(() => useAgentActivityCenter.getState().agentRunning);
  startMainMirror(broadcastPort() ?? eventPort(ACTIVITY_POPOUT_LABEL));
  if (isShell()) watchPoppedOut(async () => (await listPopouts()).includes(ACTIVITY_POPOUT_LABEL));
}
