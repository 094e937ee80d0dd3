// The diagnostics bridge: console output and page errors go to the core's host
// log (redacted and with paths shortened first), real exceptions go to the
// core's exception store, and failing storage writes and JSON parses leave a trace.

import { bugIngestException } from "../commands/diagnostics";
import { logToStderr } from "../commands/app";
import { scrub } from "../core/redact";
import { isShell } from "../core/shell";
import { classifyDurableError } from "./durable";
import { exceptionClass, isEgressForbidden, looksLikeData, nameAndMessage } from "../core/diagnostics/classify";
import { testSeams } from "../core/testSeams";

export type ForwardLevel =
  | "boot"
  | "error"
  | "warn"
  | "info"
  | "debug"
  | "window.error"
  | "unhandledrejection"
  | "exc:repeat"
  | "exc:quota"
  | "json-parse-fail";

const RING_MAX = 50;
const ring: string[] = [];

/** The last 50 forwarded lines ("<ISO time> [level] <first 400 characters>"). */
export function recentLogs(): string[] {
  return ring.slice();
}

// The sink is the core's log command; tests replace it.
let sink: (level: string, message: string) => void = (level, message) => {
  void logToStderr(level, message).catch(() => {});
};
function _setForwardSinkForTests(s: (level: string, message: string) => void): void {
  sink = s;
}

/** Forwards one line to the host log without waiting; nothing leaves the page unredacted. */
export function forwardLine(level: ForwardLevel, message: string): void {
  try {
    const clean = scrub(message);
    ring.push(`${new Date().toISOString()} [${level}] ${clean.slice(0, 400)}`);
    if (ring.length > RING_MAX) ring.splice(0, ring.length - RING_MAX);
    sink(level, clean);
  } catch {
    // logging is best effort
  }
}

// ---- exception ingest (single-flight)

let ingesting = false;
let ingestSink: (e: { class: string; message: string; stack: string | null }) => Promise<unknown> = (e) =>
  bugIngestException({ ...e, build_sha: null });
function _setIngestSinkForTests(s: typeof ingestSink): void {
  ingestSink = s;
  ingesting = false;
}

/** Hands an exception to the core; dropped while another ingest is outstanding. */
export function ingestException(cls: string, message: string, stack: string | null): void {
  if (ingesting) return;
  ingesting = true;
  let p: Promise<unknown>;
  try {
    p = ingestSink({ class: cls, message: scrub(message), stack: stack === null ? null : scrub(stack) });
  } catch {
    ingesting = false;
    return;
  }
  void p.then(
    () => (ingesting = false),
    () => (ingesting = false),
  );
}

// ---- repeat folding of window errors and rejections

const REPEAT_WINDOW_MS = 60000;
const QUIET_MS = 5000;

interface Fold {
  first: number;
  last: number;
  count: number;
  timer: ReturnType<typeof setTimeout> | null;
}
const folds = new Map<string, Fold>();

/** Forwards the first of a run of equal errors at once and one "exc:repeat" line after it goes quiet. */
export function forwardFolded(source: "window.error" | "unhandledrejection", cls: string, message: string, text: string): void {
  const key = `${source}|${cls}|${message.slice(0, 200)}`;
  const now = Date.now();
  const f = folds.get(key);
  if (f && now - f.last <= REPEAT_WINDOW_MS) {
    f.count += 1;
    f.last = now;
    if (f.timer) clearTimeout(f.timer);
    f.timer = setTimeout(() => {
      folds.delete(key);
      if (f.count > 1) forwardLine("exc:repeat", `${key} x${f.count} over ${Math.floor((f.last - f.first) / 1000)}s`);
    }, QUIET_MS);
    return;
  }
  if (f?.timer) clearTimeout(f.timer);
  folds.set(key, { first: now, last: now, count: 1, timer: null });
  forwardLine(source, text);
}

function _resetFoldsForTests(): void {
  for (const f of folds.values()) if (f.timer) clearTimeout(f.timer);
  folds.clear();
  ring.length = 0;
}

// ---- rendering of console arguments

function renderArg(a: unknown): string {
  if (typeof a === "string") return a;
  if (a instanceof Error) return `${a.name}: ${a.message}\n${a.stack ?? ""}`;
  try {
    return JSON.stringify(a) ?? String(a);
  } catch {
    return String(a);
  }
}

// ---- storage and parse instrumentation

function kb(n: number): string {
  return (n / 1024).toFixed(1);
}

/** The quota trace of a failing local-storage write. */
export function quotaTrace(key: string, value: string, storage: Storage): string {
  const sizes: Array<[string, number]> = [];
  let total = 0;
  for (let i = 0; i < storage.length; i++) {
    const k = storage.key(i);
    if (k === null) continue;
    const size = k.length + (storage.getItem(k)?.length ?? 0);
    total += size;
    sizes.push([k, size]);
  }
  sizes.sort((a, b) => b[1] - a[1]);
  const top = sizes
    .slice(0, 10)
    .map(([k, s]) => `${k}=${kb(s)}KB`)
    .join(" ");
  return `setItem QuotaExceeded · key="${key}" valueKB=${kb(value.length)} · totalKB=${kb(total)} keys=${sizes.length} · top10: ${top}`;
}

/** The parse-failure trace of a failing JSON parse. */
export function parseTrace(error: unknown, input: unknown, site: string): string {
  const msg = error instanceof Error ? error.message : String(error);
  const what = typeof input === "string" ? `len=${input.length} head=${JSON.stringify(input.slice(0, 64))}` : `typeof=${typeof input}`;
  return `${msg} · input ${what}\n${site}`;
}

let instrumented = false;

function instrumentStorageAndParse(): void {
  if (instrumented) return;
  instrumented = true;
  const originalParse = JSON.parse;
  JSON.parse = function patchedParse(text: string, reviver?: (this: unknown, key: string, value: unknown) => unknown) {
    try {
      return originalParse.call(JSON, text, reviver);
    } catch (e) {
      if (looksLikeData(text)) forwardLine("json-parse-fail", parseTrace(e, text, new Error("parse site").stack ?? ""));
      throw e;
    }
  } as typeof JSON.parse;
  if (typeof Storage !== "undefined") {
    const originalSet = Storage.prototype.setItem;
    Storage.prototype.setItem = function patchedSetItem(this: Storage, key: string, value: string) {
      try {
        originalSet.call(this, key, value);
      } catch (e) {
        if (classifyDurableError(e) === "quota") {
          try {
            forwardLine("exc:quota", quotaTrace(key, String(value), this));
          } catch {
            // the trace is best effort; the error is not
          }
        }
        throw e;
      }
    };
  }
}

// ---- console forwarding

/**
 * Copies what the page writes to a console into the host log, each channel at
 * its own level (log and info as "info"), after the console's own output.
 * Error lines that carry an error object also hand it to the exception store.
 */
export function forwardConsole(c: Pick<Console, "error" | "warn" | "info" | "log" | "debug">): void {
  const origError = c.error.bind(c);
  c.error = (...args: unknown[]) => {
    origError(...args);
    try {
      forwardLine("error", args.map(renderArg).join(" "));
      const err = args.find((a) => a instanceof Error) as Error | undefined;
      if (err && !isEgressForbidden(err)) {
        const message = err.message || args.map(renderArg).join(" ").slice(0, 200);
        ingestException(exceptionClass(message), message, err.stack ?? null);
      }
    } catch {
      // never into the caller
    }
  };
  const plain = (name: "warn" | "info" | "log" | "debug", level: ForwardLevel) => {
    const orig = c[name].bind(c);
    c[name] = (...args: unknown[]) => {
      orig(...args);
      forwardLine(level, args.map(renderArg).join(" "));
    };
  };
  plain("warn", "warn");
  plain("info", "info");
  plain("log", "info");
  plain("debug", "debug");
}

// ---- install

let installed = false;

/** Inside the shell only, once: console forwarding, error ingest and the traces. */
export function installDiagnosticsBridge(): void {
  if (installed || !isShell()) return;
  installed = true;
  // The page's clock since its navigation began tells the engine's share of start-up from the program's.
  forwardLine("boot", `bridge installed @ ${new Date().toISOString()} (${Math.round(performance.now())} ms after navigation start) — ua=${navigator.userAgent.slice(0, 80)}`);

  forwardConsole(console);

  window.addEventListener("error", (ev: ErrorEvent) => {
    try {
      const message = ev.message || nameAndMessage(ev.error).message || "Uncaught error";
      const cls = exceptionClass(message);
      const stack = (ev.error as Error | undefined)?.stack ?? "";
      const text = `[${cls}] ${message}\n  at ${ev.filename}:${ev.lineno}:${ev.colno}\n${stack}`;
      forwardFolded("window.error", cls, message, text);
      if (!isEgressForbidden(ev.error)) ingestException(cls, message, stack || null);
    } catch {
      // never into the page
    }
  });
  window.addEventListener("unhandledrejection", (ev: PromiseRejectionEvent) => {
    try {
      const r = ev.reason;
      const { name, message } = nameAndMessage(r);
      const reasonStack = r instanceof Error ? r.stack ?? null : null;
      const reason = r instanceof Error || (r && typeof r === "object" && "message" in r)
        ? `${name}: ${message}\n${reasonStack ?? "(no stack)"}`
        : String(r);
      const handlerStack = new Error("bridge").stack ?? "";
      const key = message || String(r);
      const cls = exceptionClass(key);
      forwardFolded("unhandledrejection", cls, key, `[${cls}] ${reason}\n--- bridge stack ---\n${handlerStack}`);
      if (!isEgressForbidden(r)) ingestException(cls, key, reasonStack ?? handlerStack);
    } catch {
      // never into the page
    }
  });
  instrumentStorageAndParse();
}

// What tests may reset or replace here; they take it from ./diagnosticsBridge.test-support.
declare global {
  interface HalmTestSeams {
    "services/diagnosticsBridge": { _resetFoldsForTests: typeof _resetFoldsForTests; _setForwardSinkForTests: typeof _setForwardSinkForTests; _setIngestSinkForTests: typeof _setIngestSinkForTests };
  }
}
testSeams("services/diagnosticsBridge", { _resetFoldsForTests, _setForwardSinkForTests, _setIngestSinkForTests });
