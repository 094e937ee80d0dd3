// The prompt bar under the canvas, its queue and auto mode, the foreground
// run, and the page's conversation memory.

export { PromptBar } from "./PromptBar";
export { installPromptLane } from "./install";
export { runForeground, setHistoryCommandHandler, setSummaryViewOpener } from "./foreground";
export { setPromptRouter, dispatchUserPrompt, type PromptRouter, type RouteContext } from "./route";
export { usePromptCanvasStore, consequenceOf, dropReasonText, QUEUE_CAP, QUEUE_TTL_MS } from "./store";
