// Durable files: small files the core keeps in the application data folder on
// the page's behalf (the secret-file commands), with a local-storage form
// outside the desktop shell.

import { deleteSecretFile, listSecretFiles, readSecretFile, writeSecretFile } from "../commands/files";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { errorText, isShell } from "../core/shell";

export interface DurableFile {
  /** A plain file name in the application data folder. */
  file: string;
  /** The local-storage key used outside the shell, or null when the file has no web form. */
  webKey: string | null;
}

export type DurableReason = "quota" | "unavailable" | "io";
export type DurableFailure = { ok: false; reason: DurableReason; detail: string };
export type DurableRead = { ok: true; contents: string | null } | DurableFailure;
export type DurableWrite = { ok: true } | DurableFailure;

export const DURABLE_REASON_TEXT: Record<DurableReason, string> = {
  quota: "there is no room left to write it; free some space and retry",
  unavailable: "there is nowhere durable to write it in this build",
  io: "the write was refused; check permissions and retry",
};

const log = areaLogger("durable");

/** Sorts a storage failure into quota, unavailable or io. */
export function classifyDurableError(e: unknown): DurableReason {
  const name = (e as { name?: unknown })?.name;
  const code = (e as { code?: unknown })?.code;
  const message = errorText(e);
  if (name === "QuotaExceededError" || name === "NS_ERROR_DOM_QUOTA_REACHED" || code === 22 || code === 1014) return "quota";
  if (/quota|no space left|ENOSPC|disk (is )?full|storage is full/i.test(message)) return "quota";
  const isDomException = typeof DOMException !== "undefined" && e instanceof DOMException;
  if ((isDomException || typeof name === "string") && (name === "SecurityError" || name === "InvalidStateError")) return "unavailable";
  return "io";
}

function failure(op: string, file: string, e: unknown): DurableFailure {
  const reason = classifyDurableError(e);
  const detail = errorText(e);
  log.warn(`${op} ${file} failed (${reason}): ${detail}`);
  return { ok: false, reason, detail };
}

function unavailable(op: string, file: string): DurableFailure {
  const detail = `${file} exists only on the desktop build and there is no desktop runtime here`;
  log.warn(`${op} ${file} failed (unavailable): ${detail}`);
  return { ok: false, reason: "unavailable", detail };
}

export async function readDurableFile(d: DurableFile): Promise<DurableRead> {
  try {
    if (isShell()) {
      const text = await readSecretFile(d.file);
      return { ok: true, contents: text ? text : null };
    }
    if (d.webKey === null) return { ok: true, contents: null };
    const v = localStorage.getItem(d.webKey);
    return { ok: true, contents: v ? v : null };
  } catch (e) {
    return failure("read", d.file, e);
  }
}

export async function writeDurableFile(d: DurableFile, text: string): Promise<DurableWrite> {
  try {
    if (isShell()) {
      await writeSecretFile(d.file, text);
      return { ok: true };
    }
    if (d.webKey === null) return unavailable("write", d.file);
    localStorage.setItem(d.webKey, text);
    return { ok: true };
  } catch (e) {
    return failure("write", d.file, e);
  }
}

export async function deleteDurableFile(d: DurableFile): Promise<DurableWrite> {
  try {
    if (isShell()) {
      await deleteSecretFile(d.file);
      return { ok: true };
    }
    if (d.webKey === null) return unavailable("delete", d.file);
    localStorage.removeItem(d.webKey);
    return { ok: true };
  } catch (e) {
    return failure("delete", d.file, e);
  }
}

/**
 * The variable parts of the durable files named `prefix` + part + `suffix`
 * (outside the shell: the local-storage keys `webPrefix` + part).
 */
export async function listDurableFiles(prefix: string, suffix: string, webPrefix: string): Promise<{ ok: true; parts: string[] } | DurableFailure> {
  try {
    if (isShell()) {
      const files = await listSecretFiles(prefix, suffix);
      return { ok: true, parts: files.map((f) => f.name.slice(prefix.length, f.name.length - suffix.length)) };
    }
    const parts: string[] = [];
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i);
      if (k?.startsWith(webPrefix)) parts.push(k.slice(webPrefix.length));
    }
    return { ok: true, parts };
  } catch (e) {
    return failure("list", `${prefix}*${suffix}`, e);
  }
}
