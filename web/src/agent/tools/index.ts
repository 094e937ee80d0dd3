// The agent tool registry: tool tables, the menu a turn sees, the validator,
// dispatch with its refusals, act kinds, the approval gate and the
// irreversible-act ledger.

export * from "./acts";
export * from "./builtins";
export * from "./consent";
export * from "./dispatch";
export * from "./families";
export * from "./gate";
export * from "./ledger";
export * from "./menu";
export * from "./registry";
export * from "./staged";
export * from "./surfaceOps";
export * from "./types";
export * from "./validate";
