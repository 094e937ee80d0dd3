// Run declaration: what a request commits to, declared before the run starts.

export * from "./declare";
export * from "./fetchable";
export * from "./manifest";
