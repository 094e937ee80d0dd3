// Start-up of the agent's tools and activity centre in a window.

import { installBuiltinToolTables } from "../tools/builtins";

export function installAgentTools(): void {
  installBuiltinToolTables();
}
