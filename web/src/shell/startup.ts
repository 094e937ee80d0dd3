// Start-up signals to the core: the heartbeat, probe acknowledgements, the
// build line and the script beat.

import { webviewHeartbeat, webviewProbeAck } from "../commands/app";
import { BUILD_SHA, BUILD_TIME } from "../core/build";
import { isShell } from "../core/shell";

declare global {
  interface Window {
    __halmProbeAck?: (nonce: number) => void;
    __HALM_BUILD_SHA?: string;
  }
}

export const HEARTBEAT_MS = 5000;
export const JSBEAT_MS = 60000;

let probeReady = false;
const probeQueue: number[] = [];
let probeChain: Promise<unknown> = Promise.resolve();

function sendAck(nonce: number): void {
  probeChain = probeChain.then(() => webviewProbeAck(nonce).catch(() => {}));
}

/** Defines `__halmProbeAck`; nonces queue until the shell module is loaded. */
export function defineProbeAck(): void {
  window.__halmProbeAck = (nonce: number) => {
    if (!probeReady) probeQueue.push(nonce);
    else sendAck(nonce);
  };
}

/** The shell module is there: flush queued nonces in order, then start the heartbeat. */
export function shellModuleLoaded(): void {
  probeReady = true;
  for (const n of probeQueue.splice(0)) sendAck(n);
  startHeartbeat();
}

let heartbeatTimer: ReturnType<typeof setInterval> | null = null;

export function startHeartbeat(): void {
  if (heartbeatTimer || !isShell()) return;
  const beat = () => {
    // A missed beat is the watchdog's to notice, not the page's.
    webviewHeartbeat().catch(() => {});
  };
  beat();
  heartbeatTimer = setInterval(beat, HEARTBEAT_MS);
}

export function writeBuildLine(): void {
  window.__HALM_BUILD_SHA = BUILD_SHA;
  // An error line, so the build is named in every host log, whatever level a log keeps.
  console.error(`[halm:build] sha=${BUILD_SHA} time=${BUILD_TIME}`);
}

/** One script-beat line; a gap above twice the interval is a stall. */
export function jsbeatLine(ageMs: number, visibility: string, hidden: boolean): string {
  const fields = `age=${ageMs}ms visibility=${visibility} hidden=${hidden}`;
  if (ageMs > 2 * JSBEAT_MS) {
    return (
      `[halm:jsbeat] STALLED for ${Math.floor(ageMs / 1000)}s — the JS thread did not run between two beats ${fields}` +
      " (a suspended webview, a blocked main thread the JS waited on, or a long synchronous task; compare [halm:mainthread])"
    );
  }
  return `[halm:jsbeat] alive ${fields}`;
}

let lastBeat = 0;
export function startScriptBeat(): void {
  const beat = () => {
    const now = Date.now();
    const age = lastBeat === 0 ? 0 : now - lastBeat;
    lastBeat = now;
    const line = jsbeatLine(age, document.visibilityState, document.hidden);
    // A stall is worth a look; the regular beat is not.
    if (age > 2 * JSBEAT_MS) console.warn(line);
    else console.info(line);
  };
  beat();
  setInterval(beat, JSBEAT_MS);
}

/** Short build id for the top bar: the first 7 hex digits. */
export function shortBuildId(sha: string = BUILD_SHA): string {
  const m = /[0-9a-f]{7,}/i.exec(sha);
  return m ? m[0].slice(0, 7) : sha;
}
