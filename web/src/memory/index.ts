// Long-term memory (MEMORY.md and its files) and agent memory.
export * from "./names";
export * from "./store";
export * from "./tools";
