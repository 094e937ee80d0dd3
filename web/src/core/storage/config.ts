// The front-end defaults file served with the page ("/halm.config.toml"). It is
// read for the configuration viewer only; no setting is taken from it.

import { testSeams } from "../testSeams";
let loaded: Promise<void> | null = null;
let raw = "";

export function loadConfig(): Promise<void> {
  if (!loaded) {
    loaded = (async () => {
      try {
        const res = await fetch("/halm.config.toml");
        if (!res.ok) throw new Error(`HTTP ${res.status}`);
        const text = await res.text();
        // The TOML reader is loaded with the viewer, not with the page.
        // A file that does not parse is not shown.
        const { parse } = await import("smol-toml");
        parse(text);
        raw = text;
      } catch {
        raw = "";
      }
    })();
  }
  return loaded;
}

export const getRawToml = (): string => raw;

function _resetConfigForTests(): void {
  loaded = null;
  raw = "";
}

// What tests may reset or replace here; they take it from ./config.test-support.
declare global {
  interface HalmTestSeams {
    "core/storage/config": { _resetConfigForTests: typeof _resetConfigForTests };
  }
}
testSeams("core/storage/config", { _resetConfigForTests });
