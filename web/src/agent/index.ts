// The agent runtime library: run records, landing and recovery, leases,
// tickets, the run controller and the research-run driver; the agent loop
// and run declaration.

export * from "./admission";
export * from "./behavior";
export * from "./controller";
export * from "./docRun";
export * from "./documentAdapter";
export * from "./effectLedger";
export * from "./gates";
export * from "./holds";
export * from "./identity";
export * from "./journalClient";
export * from "./landing";
export * from "./leases";
export * from "./reclaim";
export * from "./recovery";
export * from "./relation";
export * from "./researchDriver";
export * from "./researchPlan";
export * from "./runJournal";
export * from "./runStore";
export * from "./runtime";
export * from "./stamping";
export * from "./loop";
export {
  declareStanding, forbiddenKinds, manifestSummary, rebindScheduleManifest, setDeclarationSeams, validateManifest, type RunManifest,
} from "./declaration";
