// Area loggers: one cached logger per area, writing "[area] message" lines to
// the console channel of their level (and from there, through the diagnostics
// bridge, to the host log at that level, so that only errors read as errors).

export type LogLevel = "debug" | "info" | "warn" | "error";

const RANK: Record<LogLevel, number> = { debug: 10, info: 20, warn: 30, error: 40 };

export interface AreaLogger {
  debug(...args: unknown[]): void;
  info(...args: unknown[]): void;
  warn(...args: unknown[]): void;
  error(...args: unknown[]): void;
}

// Looked up at each call: the diagnostics bridge replaces the console's methods.
const CHANNEL: Record<LogLevel, (line: string) => void> = {
  debug: (l) => console.debug(l),
  info: (l) => console.info(l),
  warn: (l) => console.warn(l),
  error: (l) => console.error(l),
};

const loggers = new Map<string, AreaLogger>();

function text(a: unknown): string {
  if (typeof a === "string") return a;
  if (a instanceof Error) return `${a.name}: ${a.message}`;
  try {
    return JSON.stringify(a) ?? String(a);
  } catch {
    return String(a);
  }
}

export function areaLogger(area: string): AreaLogger {
  const have = loggers.get(area);
  if (have) return have;
  const write = (level: LogLevel, args: unknown[]) => {
    try {
      // Every area writes from "info" up.
      if (RANK[level] < RANK.info) return;
      const head = level === "info" ? `[${area}]` : `[${area}] [${level}]`;
      CHANNEL[level](`${head} ${args.map(text).join(" ")}`);
    } catch {
      // a failing sink is ignored
    }
  };
  const logger: AreaLogger = {
    debug: (...a) => write("debug", a),
    info: (...a) => write("info", a),
    warn: (...a) => write("warn", a),
    error: (...a) => write("error", a),
  };
  loggers.set(area, logger);
  return logger;
}

/** True when local storage "halm:debug" is "1", or the build id is a dirty or debug one. */
export function isDebugTracing(): boolean {
  try {
    const v = localStorage.getItem("halm:debug");
    if (v === "1") return true;
    if (v === "0") return false;
  } catch {
    // no storage: fall through
  }
  const sha = (typeof window !== "undefined" && (window as { __HALM_BUILD_SHA?: string }).__HALM_BUILD_SHA) || "";
  return sha.endsWith("-dirty") || sha.endsWith("-debug");
}

export function debugTrace(...args: unknown[]): void {
  if (isDebugTracing()) console.debug(...args);
}

export function debugPromptStats(text: string): void {
  if (isDebugTracing()) window.dispatchEvent(new CustomEvent("halm:prompt-stats", { detail: { text } }));
}
