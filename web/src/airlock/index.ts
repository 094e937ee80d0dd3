export { AirlockError, runInAirlock } from "./host";

export { importThrough, registerImporterEngine } from "./engines";
export { probeAirlockIpc, type AirlockProbe } from "./probe";
