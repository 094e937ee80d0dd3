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

// ---- the window

export const windowInnerSize = () => invoke<{ width: number; height: number }>("plugin:window|inner_size");

/** A page event for one window (by label). */
export const emitTo = (target: string, event: string, payload: unknown) => invoke<null>("plugin:event|emit_to", { target, event, payload });

/** The profile's folders on this platform. */
export const resolveDirectory = (directory: "AppData" | "AppLog" | "AppCache" | "Home") =>
  invoke<string>("plugin:path|resolve_directory", { directory });

// ---- the updater

export interface UpdateInfo {
  rid: number;
  currentVersion: string;
  version: string;
  date: string;
  body: string;
}
export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export const updaterCheck = (target: string) => invoke<UpdateInfo | null>("plugin:updater|check", { target });
/** Downloads and verifies; on this platform the verified package is kept ("manual"). */
export const updaterDownload = (rid: number, onEvent: { toJSON(): number }) =>
  invoke<{ manual: boolean; version: string; path: string }>("plugin:updater|download", { rid, onEvent });

/** Closes the calling window. */
export const windowClose = () => invoke<null>("plugin:window|close");
