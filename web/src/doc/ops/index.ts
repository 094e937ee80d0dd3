export * from "./target";
export * from "./carry";
export * from "./loss";
export * from "./pipeline";
export * from "./mutateTools";
export * from "./embedControl";
export type * from "../../agent/runContext";
