// The intent router: maps a short command typed into the prompt bar to one
// registered action and hands everything else to the agent loop.

export * from "./types";
export * from "./seam";
export { routePrompt } from "./lane";
export { registerAction, unregisterAction, dispatchByActionId, listActions } from "./lane";
export { routerKernel, setIdentifierSource, holdQuestion, isCancelWord, isNoWord, isYesWord, CANCEL_PHRASES, CANCELLED } from "./lane";

export { startRouter } from "./start";

export * from "./settings";

export { RoutingSettings } from "./RoutingSettings";

