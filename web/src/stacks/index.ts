// The file browser: a global page over the user's files in the granted
// folders. The canvas loads on first view.

import type { CanvasKind } from "../canvas/registry";
import { STACKS_CONTENT_TYPE, STACKS_SYSTEM_PROMPT } from "./model";

export { STACKS_CONTENT_TYPE };
export const defaultStacksContent = () => ({ selectedGroup: "recent", contentType: STACKS_CONTENT_TYPE });

export const stacksCanvas: CanvasKind = {
  type: "stacks",
  label: "Stacks",
  contentType: STACKS_CONTENT_TYPE,
  defaultExportExt: ".txt",
  exportFormats: [],
  tools: [],
  commands: [],
  aiSystemPrompt: STACKS_SYSTEM_PROMPT,
  createDefaultContent: defaultStacksContent,
  // The browser takes no assistant answer into itself; its tools hand work to runs instead.
  accept: () => undefined,
  handleTool: () => ({ handled: true, prompt: "", context: "" }),
  load: () => import("./StacksCanvas"),
};
