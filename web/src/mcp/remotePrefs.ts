// "Pause all remote agents": the user's one switch over agents that run
// through remote MCP servers, kept with the MCP settings.

import { createPersistedStore } from "../core/storage/persisted";
import { KEYS } from "../core/storage/registry";

export const useRemotePrefs = createPersistedStore<{ paused: boolean }>({ name: KEYS.remotePrefs, version: 0, defaults: { paused: false } });
