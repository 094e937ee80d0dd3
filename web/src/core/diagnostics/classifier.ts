// The error classifier: harmless browser noise is suppressed and logged,
// everything else is shown in the crash banner of the page document.

import { areaLogger } from "./areaLogger";
import { benignKind, nameAndMessage, type BenignKind } from "./classify";

declare global {
  interface Window {
    __halmCrashBanner?: (label: string, detail: string) => void;
    __halmClassifierReady?: boolean;
  }
}

const log = areaLogger("crash");

function logBenign(kind: BenignKind, message: string): void {
  const line = `RC3 suppressed benign ${kind}: ${message}`;
  if (kind === "chunk-load" || kind === "wkwebview-load-failed") log.info(line);
  else log.debug(line);
}

function banner(label: string, detail: string): void {
  try {
    window.__halmCrashBanner?.(label, detail);
  } catch {
    // the banner is best effort
  }
}

/** Installs both handlers and sets `window.__halmClassifierReady`; answers the uninstall function. */
export function installErrorClassifier(): () => void {
  const onError = (ev: ErrorEvent) => {
    const value = ev.error ?? ev.message;
    const kind = benignKind(value) ?? benignKind(ev.message);
    if (kind) {
      ev.preventDefault();
      logBenign(kind, nameAndMessage(value).message || ev.message);
      return;
    }
    const suffix = ev.filename ? ` at ${ev.filename}:${ev.lineno}` : "";
    banner("CRASH", `${ev.message}${suffix}`);
  };
  const onRejection = (ev: PromiseRejectionEvent) => {
    const kind = benignKind(ev.reason);
    const { message } = nameAndMessage(ev.reason);
    if (kind) {
      ev.preventDefault();
      logBenign(kind, message);
      return;
    }
    banner("UNHANDLED", message || String(ev.reason));
  };
  window.addEventListener("error", onError);
  window.addEventListener("unhandledrejection", onRejection);
  window.__halmClassifierReady = true;
  return () => {
    window.removeEventListener("error", onError);
    window.removeEventListener("unhandledrejection", onRejection);
    window.__halmClassifierReady = false;
  };
}

/** Logs a benign value; re-throws anything else. */
export function rethrowUnlessBenign(value: unknown): void {
  const kind = benignKind(value);
  if (!kind) throw value;
  logBenign(kind, nameAndMessage(value).message);
}

/** For a chunk-load failure, logs it and runs the retry; else as `rethrowUnlessBenign`. */
export function retryOnChunkLoad<T>(value: unknown, retry: () => T): T | undefined {
  if (benignKind(value) === "chunk-load") {
    logBenign("chunk-load", nameAndMessage(value).message);
    return retry();
  }
  rethrowUnlessBenign(value);
  return undefined;
}
