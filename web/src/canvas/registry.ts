// Canvas kinds: each kind plugs into the shell by one contract. A kind with no
// registered canvas is shown by its role (its surface plug-in) and its pages
// are kept unchanged until a canvas for it registers.

import { lazy, type ComponentType } from "react";
import type { Page } from "../store/schema";

export interface CanvasProps {
  page: Page;
  readOnly: boolean;
}

/**
 * A canvas kind. Its view comes from `load`, a dynamic import of the feature's
 * canvas module, so that each feature is a chunk of its own that the page
 * fetches the first time one of its pages shows, not at start-up.
 */
export interface CanvasKind {
  kind: string;
  label: string;
  load: () => Promise<{ default: ComponentType<CanvasProps> }>;
  /** Commits the live editor's document as a checkpoint before a save. */
  checkpoint?: (pageId: string) => void;
}

interface Registered extends CanvasKind {
  component: ComponentType<CanvasProps>;
}

const kinds = new Map<string, Registered>();

export function registerCanvas(k: CanvasKind): void {
  // One lazy component per kind: React keeps what it loaded, so the chunk is fetched once.
  kinds.set(k.kind, { ...k, component: lazy(k.load) });
}

/** The kind with its view (a lazy component: render it inside a Suspense boundary). */
export const canvasFor = (kind: string | undefined): Registered | undefined => kinds.get(kind ?? "doc");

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
