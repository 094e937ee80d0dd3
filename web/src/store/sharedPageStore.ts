// The page's one page store: opened once for the whole page (the core's packs
// store on the desktop, a store kept in local storage in a browser), with the
// one-time clearing of an older profile's files and the periodic sweep that
// opening starts. Callers ask here rather than building a store of their own.

import * as packs from "../commands/packs";
import type { PackRowWire, WorkspaceRowWire } from "../commands/packs";
import { listSecretFiles, parkSecretFile } from "../commands/files";
import { storageMetaGet, storageMetaSet } from "../commands/storage";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { errorText, isShell } from "../core/shell";
import { localGet } from "../core/storage/local";
import { KEYS } from "../core/storage/registry";
import { testSeams } from "../core/testSeams";
import { commandBackend } from "./pageRecords";
import { PageStore } from "./pageStore";

const log = areaLogger("save");


// ---- opening

let shared: PageStore | null = null;
let opening: Promise<PageStore> | null = null;
let gcTimer: ReturnType<typeof setTimeout> | null = null;

async function legacyClear(): Promise<number | "no"> {
  if (await storageMetaGet("packs", "p2_first_run_cleared")) return "no";
  const files = await listSecretFiles("halm-book-", ".json");
  let parked = 0;
  const left: string[] = [];
  for (const f of files) {
    const middle = f.name.slice("halm-book-".length, f.name.length - ".json".length);
    if (/^[A-Za-z0-9][A-Za-z0-9_-]*$/.test(middle)) {
      if (await parkSecretFile(f.name, "pre-p2")) parked += 1;
    } else left.push(f.name);
  }
  await storageMetaSet("packs", "p2_first_run_cleared", String(Date.now()));
  log.info(`P2 first-run clear parked=${parked} skipped=${left.length} folder=pre-p2`);
  if (left.length) log.warn(`P2 first-run clear LEFT ALONE ${left.length} non-bundle file(s) matching the halm-book- prefix (#947): ${left.join(", ")}`);
  return parked;
}

function scheduleGc(): void {
  if (gcTimer) return;
  const cycle = () => {
    void packs.packsGcCycle().catch((e) => log.warn(`packStore GC cycle failed (retrying next cycle): ${errorText(e)}`));
    gcTimer = setTimeout(cycle, 24 * 3600 * 1000);
  };
  gcTimer = setTimeout(cycle, 60000);
}

function openWeb(): PageStore {
  const store = new PageStore(null, "web");
  const wsRows: WorkspaceRowWire[] = [];
  const rows: PackRowWire[] = [];
  try {
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i);
      if (!k || !k.startsWith("halm-packs-")) continue;
      const v = JSON.parse(localGet(k) ?? "null") as { meta?: WorkspaceRowWire | null; packs?: PackRowWire[] } | null;
      if (v?.meta) wsRows.push(v.meta);
      if (Array.isArray(v?.packs)) rows.push(...v!.packs!);
    }
  } catch {
    // unreadable web rows: nothing to open
  }
  store.absorbRows(wsRows, rows);
  void KEYS;
  return store;
}

/** The shared store, opened once (a failed open is retried on the next call). */
export function openPageStore(): Promise<PageStore> {
  if (shared) return Promise.resolve(shared);
  if (opening) return opening;
  opening = (async () => {
    const t0 = Date.now();
    if (!isShell()) {
      const s = openWeb();
      const c = s.counts();
      log.info(`packStore OPEN host=web workspaces=${c.workspaces} packs=${c.packs} quarantined=${c.quarantined} hydrate_ms=${Date.now() - t0} first_run_clear=n/a orphan_rows_swept=n/a`);
      shared = s;
      return s;
    }
    // The first-run clear touches only old bundle files, never the rows: it
    // runs beside the sweep and the load instead of before them.
    const clearing = legacyClear().catch((e): "no" => {
      log.error(`P2 first-run clear FAILED (boot continues): ${errorText(e)}`);
      return "no";
    });
    let swept: number | "no" | "error" = "no";
    try {
      const r = await packs.packsSweepOrphanRows();
      swept = r.orphan_rows > 0 ? r.orphan_rows : "no";
      if (r.orphan_rows > 0) {
        log.warn(`packStore swept ${r.orphan_rows} record-less pack row(s) from ${r.workspaces.join(", ")} — parked at ${r.parked ?? "nothing"}`);
      }
    } catch (e) {
      swept = "error";
      log.error(`packStore orphan-row sweep FAILED (boot continues): ${errorText(e)}`);
    }
    const s = new PageStore(commandBackend, "desktop");
    const h0 = Date.now();
    await s.hydrate();
    const clear = await clearing;
    const c = s.counts();
    log.info(
      `packStore OPEN host=desktop workspaces=${c.workspaces} packs=${c.packs} quarantined=${c.quarantined} hydrate_ms=${Date.now() - h0} first_run_clear=${clear} orphan_rows_swept=${swept}`,
    );
    scheduleGc();
    shared = s;
    return s;
  })();
  opening.catch((e) => {
    log.error(`packStore OPEN FAILED: ${errorText(e)}`);
    opening = null;
  });
  return opening;
}

export function currentPageStore(): PageStore | null {
  return shared;
}

function _resetPageStoreForTests(s: PageStore | null = null): void {
  shared = s;
  opening = null;
}

// What tests may reset or replace here; they take it from ./sharedPageStore.test-support.
declare global {
  interface HalmTestSeams {
    "store/sharedPageStore": { _resetPageStoreForTests: typeof _resetPageStoreForTests };
  }
}
testSeams("store/sharedPageStore", { _resetPageStoreForTests });
