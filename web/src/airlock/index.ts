export { AirlockError, runInAirlock, BASE_POLICY, BOOT_MS, WALL_MS, ABORT_ACK_MS, RESULT_MAX_CHARS, type ImportOutcome, type AirlockJob, type Refusal, type FrameMount, type MountedFrame } from "./host";
export { frameDocument, bootScript, isRunId, newRunId, type AirlockTier } from "./frame";
export { importThrough, registerImporterEngine, implOf, type ImporterEngine } from "./engines";
