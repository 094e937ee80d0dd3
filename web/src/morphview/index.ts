// The morphview engine: data servers and the view that draws their queries.
export * from "./registry";
export { MorphView } from "./MorphView";
export { morphviewToolTable } from "./tools";
