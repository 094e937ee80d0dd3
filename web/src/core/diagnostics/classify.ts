// Pure classification of errors: the exception class sent to the core, the
// benign kinds the classifier suppresses, and whether a parse input looks like data.

/** The exception class of a message (first match wins). */
export function exceptionClass(message: string): string {
  const m = String(message ?? "").toLowerCase();
  if (m.includes("view-transition-name")) return "exc:view-transition";
  if (m.includes("quota") && m.includes("exceeded")) return "exc:quota";
  if (m.includes("json parse error") || m.includes("json.parse")) return "exc:json-parse";
  if (m.includes("networkerror") || m.includes("failed to fetch")) return "exc:network";
  if (m.includes("invalidstateerror")) return "exc:invalid-state";
  if (m.includes("typeerror")) return "exc:type";
  if (m.includes("referenceerror")) return "exc:reference";
  return "exc:other";
}

export type BenignKind = "view-transition-abort" | "abort" | "resize-observer-loop" | "chunk-load" | "wkwebview-load-failed";

/** Name and message of an error or rejection reason. */
export function nameAndMessage(value: unknown): { name: string; message: string } {
  if (value === null || value === undefined) return { name: "", message: "" };
  if (typeof value === "string") return { name: "", message: value };
  if (typeof value === "object") {
    const o = value as { name?: unknown; message?: unknown };
    return {
      name: typeof o.name === "string" ? o.name : "",
      message: typeof o.message === "string" ? o.message : "",
    };
  }
  return { name: "", message: String(value) };
}

const CHUNK_MARKERS = [
  "dynamically imported module",
  "importing a module script failed",
  "loading chunk",
  "loading css chunk",
  "error loading dynamically imported",
];

/** The benign kind of an error or rejection reason, or null for a real failure. */
export function benignKind(value: unknown): BenignKind | null {
  const { name, message } = nameAndMessage(value);
  const lower = message.toLowerCase();
  if (lower.includes("view transition") || lower.startsWith("transition was aborted") || lower.startsWith("transition was skipped")) {
    return "view-transition-abort";
  }
  if (name === "AbortError") return "abort";
  if (lower.includes("resizeobserver loop")) return "resize-observer-loop";
  if (CHUNK_MARKERS.some((c) => lower.includes(c))) return "chunk-load";
  if (lower.trim() === "load failed") return "wkwebview-load-failed";
  return null;
}

/** Refusals of the network posture are logged but never ingested as exceptions. */
export function isEgressForbidden(value: unknown): boolean {
  return nameAndMessage(value).name === "EgressForbidden";
}

// C0 controls other than tab, line feed and carriage return; DEL; C1 controls.
const CONTROL = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F-\u009F]/;
const PROSE = /^[\p{L}\p{N}\p{P}\p{S}\s]*$/u;

/** True when a failed parse input looks like data (reported) rather than prose (not reported). */
export function looksLikeData(input: unknown): boolean {
  if (typeof input !== "string") return true;
  const head = input.trimStart();
  if (head.startsWith("[") || head.startsWith("{") || head.startsWith('"')) return true;
  const first = input.slice(0, 200);
  if (CONTROL.test(first)) return true;
  if (!PROSE.test(first)) return true;
  return !/\s/.test(input.slice(0, 40));
}
