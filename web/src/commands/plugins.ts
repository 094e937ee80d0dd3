// Shell plug-in operations ("plugin:<area>|<op>"): native dialogs, the
// process, the window and the updater.

import { invoke } from "../core/shell";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

/** The save dialog; answers the chosen path or null when cancelled. */
export const dialogSave = (options: { defaultPath?: string; title?: string; filters?: DialogFilter[] }) =>
  invoke<string | null>("plugin:dialog|save", { options });

/** The open dialog; answers the chosen path (or paths) or null when cancelled. */
export const dialogOpen = (options: { multiple?: boolean; directory?: boolean; title?: string; filters?: DialogFilter[]; defaultPath?: string }) =>
  invoke<string | string[] | null>("plugin:dialog|open", { options });

export const dialogMessage = (message: string, title?: string) => invoke<boolean>("plugin:dialog|message", { message, title });
export const processRestart = () => invoke<null>("plugin:process|restart");
