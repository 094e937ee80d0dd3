// The router's start-up in the main window: its own action and tool, then
// the boot.

import { registerToolTable } from "../agent/tools/registry";
import { bootRouter } from "./boot";
import { registerAction } from "./lane";
import { AUDIT_LIST, quorinToolTable, setActivityLogOpener } from "./tools";

let started = false;

/** Registers the router's action and correction tool and starts the boot; `openActivityLog` opens the Activity Log overlay. */
export function startRouter(opts: { openActivityLog?: () => void } = {}): void {
  if (started) return;
  started = true;
  if (opts.openActivityLog) setActivityLogOpener(opts.openActivityLog);
  registerAction(AUDIT_LIST);
  registerToolTable("quorin", quorinToolTable);
  void bootRouter();
}
