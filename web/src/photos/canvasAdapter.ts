// The photo grid on screen as the generic canvas tools read it: what is in
// view, what is selected, photos found by name, one photo by its anchor.

import type { CanvasAdapter, SearchMatch } from "../canvas/tools";
import type { CanvasHandle } from "../canvas/registry";

interface InView {
  id: string;
  name: string;
  takenAt: string;
}

const SEARCH_LIMIT = 20;

function inView(h: CanvasHandle): InView[] {
  const raw = h.getJson() as { photos?: unknown } | null;
  return Array.isArray(raw?.photos) ? (raw.photos as InView[]).filter((p) => p && typeof p.id === "string") : [];
}

const line = (p: InView) => `${p.name} (taken ${p.takenAt.slice(0, 10)})`;

export function photosCanvasAdapter(h: CanvasHandle): CanvasAdapter {
  return {
    getOverview: () => {
      const photos = inView(h);
      const selected = h.hasSelection() ? String(h.getSelection() ?? "") : "";
      const summary = photos.length === 0 ? "no photos in view" : `${photos.length} photo(s) in view${selected ? `, ${selected}` : ""}`;
      return { kind: "photos", summary, detail: { photoCount: photos.length, first: photos.slice(0, 20).map((p) => p.name) } };
    },
    getSelection: () => (h.hasSelection() ? { kind: "photos", text: String(h.getSelection() ?? "") } : null),
    search: (query) => {
      const q = query.trim().toLowerCase();
      const out: SearchMatch[] = [];
      for (const p of inView(h)) {
        if (out.length >= SEARCH_LIMIT) break;
        if (q && p.name.toLowerCase().includes(q)) out.push({ anchor: `photo:${p.id}`, snippet: line(p) });
      }
      return out;
    },
    readAt: (anchor) => {
      const m = /^photo:(.+)$/.exec(anchor.trim());
      const p = m ? inView(h).find((x) => x.id === m[1]) : undefined;
      return p ? line(p) : "";
    },
    readAll: () => inView(h).map(line).join("\n"),
  };
}
