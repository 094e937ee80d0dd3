// The intent router: maps a short command typed into the prompt bar to one
// registered action and hands everything else to the agent loop.

export * from "./types";
export * from "./seam";
export { routePrompt, dispatchUserPrompt, type RouteContext, type RouteResult } from "./lane";
export { registerAction, unregisterAction, dispatchByActionId, getAction, listActions } from "./lane";
export { routerKernel, setIdentifierSource, pendingQuestion, holdQuestion, isCancelWord, isNoWord, isYesWord, CANCEL_PHRASES, setupRouterKernel, STARTING_UP, CANCELLED } from "./lane";
export { looksSensitive, isNoisePrompt, promptHash } from "./text";
export { setSourceToolRunner, maxActionDepth } from "./runner";
export { setToolDiscovery, bootRouter } from "./boot";
export { startRouter } from "./start";
export { recordRouteCorrection, CORRECTION_TOOL, quorinToolTable, setActivityLogOpener } from "./tools";
export * from "./settings";
export type { RouterStats } from "./stats";
export type { Kernel } from "./kernel";
export { RoutingSettings } from "./RoutingSettings";
export { setResourceReader, type ResourceReader } from "./resources";
