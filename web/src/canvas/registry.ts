// Canvas kinds: each kind plugs into the shell by one contract. A kind with no
// registered canvas is shown by its role (its surface plug-in) and its pages
// are kept unchanged until a canvas for it registers.

import { lazy, type ComponentType, type Ref } from "react";

import { retryOnChunkLoad } from "../core/diagnostics/classifier";
import { registerDefaultContent, type Page } from "../store/schema";

/**
 * What every editor exposes to the shell, the agent adapters and the export
 * formats. A kind adds its own operations beside these.
 */
export interface CanvasHandle {
  getText(): string;
  getJson(): unknown;
  getSelection(): unknown;
  hasSelection(): boolean;
  /** Replaces the editor's content; `external` marks a change that came from outside the editor. */
  setContent(content: unknown, opts?: { external?: boolean }): void;
  /** Commits what the editor holds but has not yet committed (before a save). */
  flushEditor?(): void;
  [op: string]: unknown;
}

export interface CanvasProps {
  page: Page;
  /** The content the editor starts from (the viewport always gives it and `surfaceId`). */
  initialContent?: unknown;
  readOnly: boolean;
  /** The page id, as the editor's surface. */
  surfaceId?: string;
  onSelectionText?: (text: string) => void;
  onSelectionPayload?: (payload: unknown) => void;
  /** The editor's new content; the viewport commits it as a user edit. */
  onChange?: (content: unknown) => void;
  /** Receives the editor's handle (null when it unmounts). */
  handleRef?: Ref<CanvasHandle>;
}

export interface CanvasTool {
  id: string;
  label: string;
  Icon?: ComponentType;
  group: string;
  requiresSelection?: boolean;
}

export interface ToolPrompt {
  handled: boolean;
  prompt: string;
  context: string;
  system?: string;
}

export interface ExportFormat {
  id: string;
  label: string;
  ext: string;
  /** What the format is good for, in a few words for the export dialog. */
  description?: string;
  handler?: (handle: CanvasHandle, title: string) => Promise<{ blob: Blob; filename: string }>;
  /** A format that saves its file itself (through its own door, with its own notices), in place of `handler`. */
  save?: (handle: CanvasHandle, title: string) => Promise<string | "web" | null>;
  /** A step the kind runs before writing (a warning to confirm); false stops the export. */
  before?: (handle: CanvasHandle) => Promise<boolean>;
  /** The same format over every page of the kind in the workspace, as one book (documents offer it). */
  book?: (handle: CanvasHandle) => Promise<{ blob: Blob; filename: string }>;
}

export interface CanvasManifest {
  build: (handle: CanvasHandle | null, page: Page) => string;
  render: (manifest: string) => string;
}

/**
 * A canvas kind. Its view comes from `load`, a dynamic import of the feature's
 * canvas module, so that each feature is a chunk of its own that the page
 * fetches the first time one of its pages shows, not at start-up.
 */
export interface CanvasKind {
  type: string;
  label: string;
  Icon?: ComponentType;
  load: () => Promise<{ default: ComponentType<CanvasProps> }>;
  tools?: CanvasTool[];
  commands?: { id: string; label: string; run: (handle: CanvasHandle) => void }[];
  aiSystemPrompt?: string;
  /** Writes an assistant answer into the canvas through its handle. */
  accept?: (handle: CanvasHandle, answer: string) => void;
  handleTool?: (toolId: string, handle: CanvasHandle) => ToolPrompt;
  createDefaultContent?: () => unknown;
  /** Loose names of the blocks the handle inserts (img → image), resolved by `insertBlock`. */
  blockAliases?: Readonly<Record<string, string>>;
  contentType?: string;
  defaultExportExt?: string;
  exportFormats?: ExportFormat[];
  manifest?: CanvasManifest;
  preview?: ComponentType<{ name: string; bytes: Uint8Array }>;
  previewExtensions?: string[];
  /** Commits the live editor's document as a checkpoint before a save. */
  checkpoint?: (pageId: string) => void;
}

export interface Registered extends CanvasKind {
  Canvas: ComponentType<CanvasProps>;
}

const kinds = new Map<string, Registered>();

export function registerCanvas(k: CanvasKind): void {
  // One lazy component per kind: React keeps what it loaded, so the chunk is fetched once.
  // A chunk that failed to arrive (a dropped fetch, a build replaced under the page) is asked for once more.
  const load = () => k.load().catch((e: unknown) => retryOnChunkLoad(e, k.load) ?? Promise.reject(e));
  kinds.set(k.type, { ...k, Canvas: lazy(load) });
  if (k.createDefaultContent) registerDefaultContent(k.type, k.createDefaultContent);
}

/** The kind with its view (a lazy component: render it inside a Suspense boundary). */
export const canvasFor = (kind: string | undefined): Registered | undefined => kinds.get(kind ?? "doc");

/** Every registered kind, in the order they registered. */
export const registeredKinds = (): Registered[] => [...kinds.values()];

/** The content kinds a user creates from the page rail, with the titles new pages start with. */
export const NEW_PAGE_KINDS: readonly { type: string; label: string; title: string }[] = [
  { type: "doc", label: "Doc", title: "Untitled page" },
  { type: "sheet", label: "Sheet", title: "Spreadsheet" },
  { type: "slides", label: "Slides", title: "Presentation" },
];

/** The surface plug-in of a canvas type. */
export function surfacePluginOf(canvasType: string | undefined): string {
  switch (canvasType) {
    case "home":
      return "home.page";
    case "settings":
      return "settings.page";
    case "playground":
    case "artifact":
      return "playground.page";
    case "sheet":
      return "sheet.page";
    case "slides":
      return "slides.page";
    case "email":
      return "comms.page";
    case "browser":
      return "browser.page";
    case "agent":
      return "agent.page";
    case "apps":
      return "apps.page";
    case "stacks":
      return "stacks.page";
    case "calendar":
      return "calendar.page";
    case "photos":
      return "photos.page";
    case "project":
    case "projects":
      return "projects.page";
    case "atlas":
      return "atlas.page";
    case "notes":
      return "notes.page";
    case "cad":
      return "cad.page";
    default:
      return "doc.page";
  }
}
