// The page-wide table of importer engines. Each module names its engine text
// (loaded on first use, then cached) and the tier it runs at. Word and PDF
// run in a worker inside the frame so an over-long parse can be stopped.

import { AirlockError, runInAirlock, type ImportOutcome } from "./host";
import type { AirlockTier } from "./frame";
import { testSeams } from "../core/testSeams";

export interface ImporterEngine {
  module: string;
  tier: AirlockTier;
  /** The engine's script text, defining `__airlockImport`. */
  load(): Promise<string>;
}

const engines = new Map<string, ImporterEngine>();
const texts = new Map<string, Promise<string>>();

export function registerImporterEngine(e: ImporterEngine): void {
  engines.set(e.module, e);
  texts.delete(e.module);
}

function _resetEnginesForTests(): void {
  engines.clear();
  texts.clear();
}

export const implOf = (tier: AirlockTier) => `js-airlock-${tier.replace(/^frame\+/, "")}@1`;

function engineText(e: ImporterEngine): Promise<string> {
  let t = texts.get(e.module);
  if (!t) {
    t = e.load();
    texts.set(e.module, t);
    t.catch(() => texts.delete(e.module));
  }
  return t;
}

/**
 * Runs a module's engine on the bytes. An engine's own failure comes back as
 * a plain error with the engine's message and name, so callers can tell its
 * error kinds apart; every other refusal stays an AirlockError.
 */
export async function importThrough(module: string, bytes: Uint8Array, options: Record<string, unknown> = {}): Promise<ImportOutcome> {
  const e = engines.get(module);
  if (!e) throw new Error(`no ImporterEngine is registered for ${module}`);
  const fileName = typeof options.fileName === "string" ? options.fileName : undefined;
  const job = { module, impl: implOf(e.tier), tier: e.tier, fileName };
  try {
    return await runInAirlock(job, await engineText(e), bytes, options);
  } catch (err) {
    if (err instanceof AirlockError && err.refusal.kind === "import" && err.refusal.stage === "import") {
      const plain = new Error(err.refusal.message);
      if (err.refusal.name) plain.name = err.refusal.name;
      throw plain;
    }
    throw err;
  }
}

// What tests may reset or replace here; they take it from ./engines.test-support.
declare global {
  interface HalmTestSeams {
    "airlock/engines": { _resetEnginesForTests: typeof _resetEnginesForTests };
  }
}
testSeams("airlock/engines", { _resetEnginesForTests });
