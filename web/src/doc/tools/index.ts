// The document tools of the agent tool catalogue, one table per family, and
// the seam the tool registry gathers them through.

import type { ToolEntry } from "../../canvas/tools";
import { docCanvasTools, registerDocCanvasAdapter } from "./canvas";
import { docReadTools } from "./read";
import { docTemplateTools } from "./templates";
import { docWriteTools, registerDocStagedDelete } from "./write";
import { forgetRunHost } from "./runtime";
import { onRunForgotten } from "../../agent/runJournal";

export * from "./env";
export { docRuntimeOf, type RegistryRuntime } from "./runtime";
export { pagePlainText, isGeneratedPicture } from "./common";
export { docReadTools, searchWorkspaces, findFile, contextFileName, outlineOf } from "./read";
export { docWriteTools, applyEdits, editsOf, deleteRefusal } from "./write";
export { docTemplateTools, templateFromYaml, yamlTemplateSource } from "./templates";
export { docCanvasTools, docCanvasAdapter, docOverview, answerOutcome, registerDocCanvasAdapter } from "./canvas";

type TableSink = (surface: string, table: () => ToolEntry[]) => void;

/**
 * Registers the document families with the tool registry, the document
 * adapter with the canvas context, and how a delete's target is frozen.
 */
export function registerDocTools(registerToolTable: TableSink): void {
  registerDocCanvasAdapter();
  registerDocStagedDelete();
  onRunForgotten(forgetRunHost);
  registerToolTable("doc", () => [...docReadTools(), ...docWriteTools(), ...docTemplateTools()]);
  registerToolTable("doc-canvas", docCanvasTools);
}
