// Home's "Chart this": points from the selection, else from the text of the
// page on screen, drawn as a chart view over the page; the reason it cannot
// chart is said instead.

import { activeCanvas } from "../canvas/active";
import { chartThis } from "../canvas/chartThis";
import type { MorphQuery } from "../morphview";
import { useWorkspaceStore } from "../store/workspaceStore";

/** The page on screen: its title and text (empty when no canvas is active). */
export function pageOnScreen(): { title: string; text: string } {
  const a = activeCanvas();
  const title = a ? (useWorkspaceStore.getState().packs[a.pageId]?.title ?? "") : "";
  return { title, text: a ? a.handle.getText() : "" };
}

export interface ChartThisDeps {
  /** The page on screen: its title and text. */
  page(): { title: string; text: string };
  open(query: MorphQuery): void;
  tell(text: string): void;
}

export function chartThisFromPage(selection: string, deps: ChartThisDeps): void {
  const { title, text } = deps.page();
  const source = selection.trim() ? selection : text;
  const r = chartThis("chart this", source.trim() ? { text: source } : null, title.trim() || undefined);
  if (!r.ok) return deps.tell(r.error);
  deps.open({ render: "chart", label: r.label, inlineRows: r.points.map((p) => ({ label: p.label, value: p.value })) });
}
