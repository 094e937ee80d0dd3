// The software update client: checks, the download with its progress and
// stall bound, and on this platform the "manual" end (the verified package is
// kept and shown; nothing is executed).

import { create } from "zustand";
import { updaterCheck, updaterDownload, type DownloadEvent, type UpdateInfo } from "../commands/plugins";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { Channel, errorText, isShell } from "../core/shell";
import { localGet, localSet } from "../core/storage/local";
import { KEYS } from "../core/storage/registry";
import { egressAllowed } from "../net/posture";
import { testSeams } from "../core/testSeams";

export type UpdatePhase = "idle" | "checking" | "up-to-date" | "available" | "manual" | "downloading" | "installing" | "restarting" | "error";

export interface UpdateState {
  phase: UpdatePhase;
  version: string | null;
  error: string | null;
  update: UpdateInfo | null;
  received: number;
  total: number | null;
  downloadUrl: string | null;
  dismissed: boolean;
}

export interface UpdaterBackend {
  inShell(): boolean;
  online(): boolean;
  check(target: string): Promise<UpdateInfo | null>;
  download(rid: number, onEvent: (e: DownloadEvent) => void): Promise<{ path: string }>;
}

export const OFFLINE_CHECK = "You're offline — update checks are paused. Switch to Online (the mode pill, top-right) to check for updates.";
export const OFFLINE_INSTALL = "You're offline — the download is paused. Switch to Online (the mode pill) to install.";
export const STALL_MS = 30000;
export const AUTO_CHECK_MS = 360 * 60 * 1000;

const log = areaLogger("updater");

/** The network posture's answer for the "update" egress class. */
export function networkAllowsUpdates(): boolean {
  return egressAllowed("update");
}

export const devUpdatesOn = () => localGet(KEYS.updatesDev) === "1";
export const setDevUpdates = (on: boolean) => localSet(KEYS.updatesDev, on ? "1" : "0");
export const updateTarget = (dev = devUpdatesOn()) => `linux-x86_64${dev ? "-dev" : ""}`;

const shellBackend: UpdaterBackend = {
  inShell: isShell,
  online: networkAllowsUpdates,
  check: (target) => updaterCheck(target),
  async download(rid, onEvent) {
    const ch = new Channel<DownloadEvent>(onEvent);
    try {
      return await updaterDownload(rid, ch);
    } finally {
      ch.close();
    }
  },
};

let backend: UpdaterBackend = shellBackend;
function _setUpdaterBackendForTests(b: UpdaterBackend): void {
  backend = b;
}

const initial: UpdateState = { phase: "idle", version: null, error: null, update: null, received: 0, total: null, downloadUrl: null, dismissed: false };
export const useUpdateStore = create<UpdateState>()(() => ({ ...initial }));
function _resetUpdatesForTests(): void {
  useUpdateStore.setState({ ...initial });
  installRun = 0;
  checkUnderWay = null;
}

const set = (p: Partial<UpdateState>) => useUpdateStore.setState(p);
const BUSY: UpdatePhase[] = ["checking", "downloading", "installing", "restarting"];

// The check under way, so an install asked for meanwhile can wait for its answer.
let checkUnderWay: Promise<void> | null = null;

export async function checkForUpdates(manual: boolean): Promise<void> {
  if (!backend.inShell()) return;
  const st = useUpdateStore.getState();
  if (BUSY.includes(st.phase)) return;
  if (!backend.online()) {
    if (manual) set({ phase: "error", error: OFFLINE_CHECK, dismissed: false });
    return;
  }
  set({ phase: "checking", error: null });
  const run = check(manual);
  checkUnderWay = run;
  try {
    await run;
  } finally {
    if (checkUnderWay === run) checkUnderWay = null;
  }
}

async function check(manual: boolean): Promise<void> {
  try {
    const u = await backend.check(updateTarget());
    if (!u) {
      set({ phase: manual ? "up-to-date" : "idle", update: null, version: null });
      return;
    }
    log.info(`update available: ${u.version}`);
    set({ phase: "available", update: u, version: u.version, dismissed: false });
  } catch (e) {
    if (manual) set({ phase: "error", error: errorText(e), dismissed: false });
    else set({ phase: "idle" });
  }
}

/**
 * The update check of the keyboard shortcut: it tells its result in a notice,
 * since the About page that shows the phase text may not be on screen. An
 * update found is shown by the chip instead.
 */
export async function checkForUpdatesWithNotice(notify: (text: string) => void): Promise<void> {
  notify("Checking for updates…");
  await checkForUpdates(true);
  const { phase } = useUpdateStore.getState();
  if (phase === "up-to-date") notify("You're on the latest version.");
  else if (phase === "error") notify("Update check failed.");
}

let installRun = 0;

export async function installUpdate(): Promise<void> {
  // Install pressed while the background check runs is not dropped: it goes on
  // with what the check finds.
  if (useUpdateStore.getState().phase === "checking" && checkUnderWay) await checkUnderWay;
  const st = useUpdateStore.getState();
  if (st.phase === "manual" || BUSY.includes(st.phase)) return;
  if (!st.update) {
    await checkForUpdates(true);
    if (!useUpdateStore.getState().update) return;
  }
  if (!backend.online()) {
    set({ phase: "error", error: OFFLINE_INSTALL });
    return;
  }
  const u = useUpdateStore.getState().update!;
  const run = ++installRun;
  set({ phase: "downloading", received: 0, total: null, error: null });
  let stallTimer: ReturnType<typeof setTimeout> | null = null;
  let rejectStall: (e: Error) => void = () => {};
  const stalled = new Promise<never>((_, reject) => (rejectStall = reject));
  const arm = () => {
    if (stallTimer) clearTimeout(stallTimer);
    stallTimer = setTimeout(() => rejectStall(new Error(`the download stalled — no bytes for ${STALL_MS / 1000} s`)), STALL_MS);
  };
  arm();
  try {
    const kept = await Promise.race([
      backend.download(u.rid, (e) => {
        if (run !== installRun) return;
        if (e.event === "Started") set({ total: e.data.contentLength, received: 0 });
        if (e.event === "Progress") set({ received: useUpdateStore.getState().received + e.data.chunkLength });
        arm();
      }),
      stalled,
    ]);
    if (run !== installRun) return; // a newer install run started meanwhile
    // This platform's end: the verified package is kept for the user.
    set({ phase: "manual", downloadUrl: kept.path, dismissed: false });
  } catch (e) {
    if (run !== installRun) return;
    const msg = errorText(e);
    log.error(`install failed: ${u.version} — ${msg}`);
    set({ phase: "error", error: msg, dismissed: false });
  } finally {
    if (stallTimer) clearTimeout(stallTimer);
  }
}

function mb(n: number): string {
  return `${Math.round(n / 1_000_000)} MB`;
}

/** The progress text of a download. */
export function progressText(received: number, total: number | null): string {
  if (!total) return `${mb(received)} received`;
  return `${mb(received)} of ${mb(total)} (${Math.floor((received / total) * 100)}%)`;
}

/** The phase text of the About page. */
export function phaseText(s: Pick<UpdateState, "phase" | "version" | "error">): string {
  switch (s.phase) {
    case "up-to-date":
      return "You're on the latest version.";
    case "available":
      return `Halm ${s.version} is available — see the banner to install.`;
    case "manual":
      return `Halm ${s.version} is available — this install updates from the package; the banner links it.`;
    case "downloading":
      return `Downloading Halm ${s.version}…`;
    case "installing":
      return `Installing Halm ${s.version}…`;
    case "restarting":
      return "Restarting…";
    case "error":
      return `Update failed: ${s.error}`;
    case "checking":
      return "Checking…";
    default:
      return "";
  }
}

export const CHIP_PHASES: UpdatePhase[] = ["available", "downloading", "installing", "restarting", "manual", "error"];

/** Starts the automatic checks: at mount and every 360 minutes. */
export function installAutoUpdateCheck(): () => void {
  void checkForUpdates(false);
  const t = setInterval(() => void checkForUpdates(false), AUTO_CHECK_MS);
  return () => clearInterval(t);
}

// What tests may reset or replace here; they take it from ./updates.test-support.
declare global {
  interface HalmTestSeams {
    "settings/updates": { _resetUpdatesForTests: typeof _resetUpdatesForTests; _setUpdaterBackendForTests: typeof _setUpdaterBackendForTests };
  }
}
testSeams("settings/updates", { _resetUpdatesForTests, _setUpdaterBackendForTests });
