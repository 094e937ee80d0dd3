// The satisfaction pulse: after enough accepted foreground runs, now and
// then, the user is asked how it is going; a choice is filed as a pulse.

import { KEYS } from "../core/storage/registry";
import { localGet, localSet } from "../core/storage/local";
import { filePulse, type PulseRating } from "../services/problemReports";
import { usePromptCanvasStore } from "./store";
import { showChoices, useChoiceOverlay } from "../actions/choice";
import { testSeams } from "../core/testSeams";
import { isTestBridgeActive } from "../services/testBridge";

export const PULSE_MIN_ACCEPTS = 15;
export const PULSE_GAP_MS = 24 * 60 * 60 * 1000;
export const PULSE_CHANCE = 0.25;
export const PULSE_DELAY_MS = 1_200;
export const PULSE_OPEN_MS = 45_000;
export const PULSE_QUESTION = "How am I doing? — say a number or a name";
export const PULSE_CHOICES: ReadonlyArray<{ label: string; rating: PulseRating }> = [
  { label: "Great", rating: "great" },
  { label: "Good", rating: "good" },
  { label: "Fine", rating: "fine" },
  { label: "Bad", rating: "bad" },
];

/** Shows the question with its numbered choices for a while; answers the pick, or null. */
export type PulseAsker = (question: string, choices: readonly string[], openMs: number) => Promise<string | null>;

/** The numbered choice overlay asks; closing it, or letting it time out, answers null. */
const overlayAsker: PulseAsker = (question, choices, openMs) =>
  new Promise((resolve) => {
    let done = false;
    const finish = (pick: string | null) => {
      if (done) return;
      done = true;
      off();
      resolve(pick);
    };
    showChoices(question, choices.map((label) => ({ label, run: () => finish(label) })), { ttlMs: openMs });
    const shown = useChoiceOverlay.getState().items;
    // A pick closes the overlay just before it runs its choice, so the close
    // is read a moment later, once a pick has had its turn.
    const off = useChoiceOverlay.subscribe((st) => {
      if (st.items !== shown) queueMicrotask(() => finish(null));
    });
  });

let asker: PulseAsker | null = overlayAsker;
/** Tests ask through their own asker; null never asks. */
function setPulseAsker(a: PulseAsker | null): void {
  asker = a;
}

const num = (key: string) => {
  const v = Number(localGet(key) ?? "0");
  return Number.isFinite(v) ? v : 0;
};

/** Counts an accepted run; answers whether the pulse is due now (and, when it is, starts it over). */
export function notePulseAccept(now = Date.now(), random: () => number = Math.random): boolean {
  const accepts = num(KEYS.pulseAccepts) + 1;
  localSet(KEYS.pulseAccepts, String(accepts));
  if (accepts < PULSE_MIN_ACCEPTS || now - num(KEYS.pulseLastAsk) < PULSE_GAP_MS || random() >= PULSE_CHANCE) return false;
  // A driven window answers from a script: a question that opens by chance
  // would take the script's next prompt as its answer.
  if (!asker || isTestBridgeActive()) return false;
  localSet(KEYS.pulseLastAsk, String(now));
  localSet(KEYS.pulseAccepts, "0");
  return true;
}

async function ask(): Promise<void> {
  const a = asker;
  if (!a) return;
  const pick = await a(PULSE_QUESTION, PULSE_CHOICES.map((c) => c.label), PULSE_OPEN_MS);
  const choice = PULSE_CHOICES.find((c) => c.label === pick);
  if (choice) await filePulse(choice.rating);
}

/** Main window only: follows the foreground run into "accepted". */
export function initBugPulse(): () => void {
  let last: string | null = null;
  return usePromptCanvasStore.subscribe((s) => {
    const a = s.active;
    const key = a && a.status === "accepted" ? a.id : null;
    if (!key || key === last) return;
    last = key;
    if (notePulseAccept()) setTimeout(() => void ask(), PULSE_DELAY_MS);
  });
}

declare global {
  interface HalmTestSeams {
    "prompt/pulse": { setPulseAsker: typeof setPulseAsker; overlayAsker: PulseAsker };
  }
}
testSeams("prompt/pulse", { setPulseAsker, overlayAsker });
