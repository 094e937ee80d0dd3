// The agent tools over the app itself: workspaces and pages, the user's local
// files, connected services, diagnostics and connections, notifications,
// canvas, overlay and app actions. The shell hands in what only it can do.

import { registerToolTable } from "../agent/tools";
import { setAgentFsScope } from "../doc/agent/scope";
import { homeDir, scopeRoots } from "../files";
import { fileToolTable, type FileToolsHost } from "./fileTools";
import { workspaceToolTable } from "./workspaceTools";
import { serviceToolTable } from "./serviceTools";
import { diagnosticsToolTable } from "./diagnostics";

export { FILE_TOOLS } from "./fileTools";
export type { FileToolsHost } from "./fileTools";

export type AppToolsHost = FileToolsHost;

export function registerAppTools(host: AppToolsHost): void {
  registerToolTable("files", () => fileToolTable(host));
  registerToolTable("workspace", workspaceToolTable);
  registerToolTable("services", serviceToolTable);
  registerToolTable("diagnostics", diagnosticsToolTable);
  // The document tools' export and import folders follow the same grants.
  setAgentFsScope(async () => {
    const home = await homeDir();
    return { home, granted: scopeRoots(home) };
  });
}
