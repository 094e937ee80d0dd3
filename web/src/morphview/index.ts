// The morphview engine: data servers and the view that draws their queries.
export * from "./registry";
export { MorphView, visibleWindow, ROW_HEIGHT } from "./MorphView";
export { morphviewToolTable, queryOfInput, MORPHVIEW_RENDER_TOOL } from "./tools";
