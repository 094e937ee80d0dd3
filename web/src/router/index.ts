// The intent router: maps a short command typed into the prompt bar to one
// registered action and hands everything else to the agent loop.

export * from "./types";
export * from "./seam";
export { routePrompt, dispatchUserPrompt, type RouteContext, type RouteResult } from "./lane";
export { registerAction, unregisterAction, dispatchByActionId, getAction, listActions } from "./lane";
