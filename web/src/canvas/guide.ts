// What a canvas kind tells the shell about itself for the help dialog, the
// hints and the left panel's Tools view. A feature registers its own guide
// beside its canvas; a kind without one shows an empty Tools view and no hints.

export interface CanvasAction {
  id: string;
  label: string;
  run: () => void;
}

/** An AI tool: choosing it puts its prompt into the prompt bar. */
export interface CanvasAiTool {
  id: string;
  label: string;
  icon?: string;
  prompt: string;
}

export interface CanvasToolGroup {
  group: string;
  tools: CanvasAiTool[];
}

export interface CanvasGuide {
  /** What one can do here, one short line each (the help dialog). */
  capabilities: string[];
  /** Prompts the "Try:" row cycles through. */
  examplePrompts: string[];
  actions?: CanvasAction[];
  aiTools?: CanvasToolGroup[];
  /** Show the AI tools as a grid of icons. */
  toolGrid?: boolean;
  /** Whether the canvas offers Translate in the Convert group. */
  translate?: boolean;
}

const guides = new Map<string, CanvasGuide>();

export function registerCanvasGuide(kind: string, guide: CanvasGuide): void {
  guides.set(kind, guide);
}

export function guideFor(kind: string | undefined): CanvasGuide | undefined {
  return guides.get(kind ?? "doc");
}
