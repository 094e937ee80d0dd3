// Custom functions of a workbook: defined names and sandboxed script functions.
export * from "./validate";
export * from "./registry";
export * from "./runtime";
export { createSheetScriptRuntime } from "./sandboxFrame";
