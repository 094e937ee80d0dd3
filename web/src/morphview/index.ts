// The morphview engine: data servers and the view that draws their queries.
export * from "./registry";
/** The view of a query, loaded the first time one shows. */
export const loadMorphView = () => import("./MorphView");
export { morphviewToolTable } from "./tools";
