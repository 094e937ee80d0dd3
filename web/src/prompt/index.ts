// The prompt bar under the canvas, its queue and auto mode, the foreground
// run, and the page's conversation memory.

export { PromptBar } from "./PromptBar";
export { installPromptLane } from "./install";
export { applyContinuation, continueRun, setContinuationRunner, type ContinuationJournal, type StageResult, type StageRunner } from "./continuation";
export { durableProbe, globalSurfaceTitles, keepVisualVerdict, ledgerLandingCount, livePage, logRunEnd } from "./runChecks";
export { answerInLane, LANE_BUSY, runForeground, setHistoryCommandHandler, setSummaryViewOpener } from "./foreground";
export { setPromptRouter, setPromptPreImage } from "./route";
export { dropQueuedPrompts } from "./queue";
export { generateImage, openImageGen } from "./imagegen";
export { appendContext, clearContext, contextHistory } from "./conversation";
export { baseOutcome, landedLines, receiptText, reconcile, thrownOutcome, unmetDeliverables, writtenChars, type Outcome } from "./outcome";
export { routeReply, untag } from "./replies";
export { usePromptCanvasStore, dismissRunPopup } from "./store";

import { cancelForeground, replyToActive, runForeground, type ForegroundRequest } from "./foreground";
import { rememberPrompt } from "./prefs";
import { dropQueue } from "./queue";
import { runHoldsLane, usePromptCanvasStore } from "./store";

/** What the intent router needs of the bar's lane. */
export function promptLane() {
  return {
    runForeground: (req: ForegroundRequest) => runForeground(req),
    rememberPrompt: (text: string) => rememberPrompt(text),
    isRunActive: () => runHoldsLane(usePromptCanvasStore.getState().active),
    cancelRun: (o: { quiet?: boolean } = {}) => void cancelForeground((r) => dropQueue(r), o),
    /** A typed reply to the run's question; true when it took the text. */
    answerPending: (text: string) => replyToActive(text, null) !== null,
  };
}
