// Canvas kinds: each kind plugs into the shell by one contract. A kind with no
// registered canvas is shown by its role (its surface plug-in) and its pages
// are kept unchanged until a canvas for it registers.

import type { ComponentType } from "react";
import type { Page } from "../store/schema";

export interface CanvasProps {
  page: Page;
  readOnly: boolean;
}

export interface CanvasKind {
  kind: string;
  label: string;
  component: ComponentType<CanvasProps>;
  /** Commits the live editor's document as a checkpoint before a save. */
  checkpoint?: (pageId: string) => void;
}

const kinds = new Map<string, CanvasKind>();

export function registerCanvas(k: CanvasKind): void {
  kinds.set(k.kind, k);
}

export const canvasFor = (kind: string | undefined): CanvasKind | undefined => kinds.get(kind ?? "doc");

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
