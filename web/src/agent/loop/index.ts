// The agent loop: one agent turn over a model adapter and the tool registry.

export * from "./host";
export * from "./ledger";
export * from "./limits";
export * from "./prompt";
export * from "./runAgent";
export * from "./research";
export * from "./registryHost";
export * from "./mailNote";
export * from "./landings";
