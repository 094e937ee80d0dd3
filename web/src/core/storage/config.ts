// The front-end defaults file served with the page ("/halm.config.toml"). It is
// read for the configuration viewer only; no setting is taken from it.

import { testSeams } from "../testSeams";
let loaded: Promise<void> | null = null;
let raw = "";
let table: Record<string, unknown> = {};

export function loadConfig(): Promise<void> {
  if (!loaded) {
    loaded = (async () => {
      try {
        const res = await fetch("/halm.config.toml");
        if (!res.ok) throw new Error(`HTTP ${res.status}`);
        const text = await res.text();
        // The TOML reader is loaded with the viewer, not with the page.
        const { parse } = await import("smol-toml");
        const parsed = parse(text) as Record<string, unknown>;
        raw = text;
        table = parsed;
      } catch {
        raw = "";
        table = {};
      }
    })();
  }
  return loaded;
}

export const getRawToml = (): string => raw;
export const getConfig = (): Record<string, unknown> => table;

/** True when the page URL's query parameter demo is "1". */
export function isDemoMode(): boolean {
  try {
    return new URLSearchParams(window.location.search).get("demo") === "1";
  } catch {
    return false;
  }
}

function _resetConfigForTests(): void {
  loaded = null;
  raw = "";
  table = {};
}

// What tests may reset or replace here; they take it from ./config.test-support.
declare global {
  interface HalmTestSeams {
    "core/storage/config": { _resetConfigForTests: typeof _resetConfigForTests };
  }
}
testSeams("core/storage/config", { _resetConfigForTests });
