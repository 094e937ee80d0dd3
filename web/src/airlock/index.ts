export { AirlockError, runInAirlock } from "./host";

export { importThrough, registerImporterEngine } from "./engines";
