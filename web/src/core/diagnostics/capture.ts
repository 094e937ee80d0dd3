// Activity capture: page errors, console errors and outside fetches become
// activity-log entries, rate-limited.

import { recordActivity, type ActivityEvent } from "../activity";
import { nameAndMessage } from "./classify";
import { testSeams } from "../testSeams";

const DEDUP_MS = 1000;
const PER_SECOND = 40;
const DEDUP_KEYS = 64;

const recent = new Map<string, number>();
let second = 0;
let inSecond = 0;

/** Passes an entry through the rate limit; answers whether it was recorded. */
export function captureActivity(kind: string, ev: ActivityEvent, now = Date.now()): boolean {
  const key = `${kind}|${ev.detail ?? ""}`;
  const seen = recent.get(key);
  if (seen !== undefined && now - seen < DEDUP_MS) {
    recent.delete(key);
    recent.set(key, now);
    return false;
  }
  const s = Math.floor(now / 1000);
  if (s !== second) {
    second = s;
    inSecond = 0;
  }
  if (inSecond >= PER_SECOND) return false;
  inSecond += 1;
  recent.delete(key);
  recent.set(key, now);
  while (recent.size > DEDUP_KEYS) recent.delete(recent.keys().next().value as string);
  recordActivity(ev);
  return true;
}

function _resetCaptureForTests(): void {
  recent.clear();
  second = 0;
  inSecond = 0;
}

const LOCAL_HOSTS = /^(localhost|127\.\d+\.\d+\.\d+|0\.0\.0\.0|\[::1\]|::1|ipc\.localhost)$/i;

/** Whether a fetch address is an outside http(s) address worth logging. */
export function isExternalFetch(url: string): boolean {
  let u: URL;
  try {
    u = new URL(url, typeof location !== "undefined" ? location.href : "halm://localhost/");
  } catch {
    return false;
  }
  if (u.protocol !== "http:" && u.protocol !== "https:") return false;
  if (LOCAL_HOSTS.test(u.hostname)) return false;
  if (u.pathname.endsWith(".map") || u.pathname.startsWith("/@vite") || u.pathname.startsWith("/node_modules/")) return false;
  return true;
}

let installed = false;

export function installActivityCapture(): void {
  if (installed) return;
  installed = true;
  window.addEventListener("error", (ev: ErrorEvent) => {
    const file = ev.filename ? ` (${ev.filename.split("/").pop()}:${ev.lineno})` : "";
    captureActivity("window", {
      category: "error",
      level: "error",
      label: "uncaught.error",
      source: "window",
      detail: `${ev.message || "Uncaught error"}${file}`,
    });
  });
  window.addEventListener("unhandledrejection", (ev: PromiseRejectionEvent) => {
    const { name, message } = nameAndMessage(ev.reason);
    const detail = message ? `${name}: ${message}` : String(ev.reason);
    captureActivity("promise", { category: "error", level: "error", label: "unhandled.rejection", source: "promise", detail: detail.slice(0, 300) });
  });
  const origError = console.error.bind(console);
  console.error = (...args: unknown[]) => {
    origError(...args);
    try {
      const err = args.find((a) => a instanceof Error) as Error | undefined;
      if (!err) return;
      const head = typeof args[0] === "string" ? args[0] : err.name;
      captureActivity("console", {
        category: "error",
        level: "error",
        label: "console.error",
        source: "console",
        detail: `${head}: ${err.message}`.slice(0, 300),
      });
    } catch {
      // never into the caller
    }
  };
  if (typeof window.fetch === "function") {
    const origFetch = window.fetch.bind(window);
    window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
      if (!isExternalFetch(url)) return origFetch(input, init);
      const method = (init?.method ?? (input instanceof Request ? input.method : "GET")).toUpperCase();
      const u = new URL(url, location.href);
      const where = (u.host + u.pathname).slice(0, 120);
      const started = Date.now();
      try {
        const res = await origFetch(input, init);
        captureActivity("fetch", {
          category: "network",
          level: res.ok ? "info" : "warn",
          label: `fetch.${method}`,
          source: "fetch",
          detail: `${res.status} ${where}`,
          latencyMs: Date.now() - started,
        });
        return res;
      } catch (e) {
        captureActivity("fetch", {
          category: "network",
          level: "error",
          label: `fetch.${method}`,
          source: "fetch",
          detail: `${e instanceof Error ? e.message : String(e)} ${where}`,
          latencyMs: Date.now() - started,
        });
        throw e;
      }
    };
  }
}

// What tests may reset or replace here; they take it from ./capture.test-support.
declare global {
  interface HalmTestSeams {
    "core/diagnostics/capture": { _resetCaptureForTests: typeof _resetCaptureForTests };
  }
}
testSeams("core/diagnostics/capture", { _resetCaptureForTests });
