// Small document builders shared by the export and import tests.
import type { DocJson } from "../format";
import type { Page } from "../../store/schema";

export const t = (text: string, ...marks: (string | { type: string; attrs?: Record<string, unknown> })[]): DocJson =>
  marks.length ? { type: "text", text, marks: marks.map((m) => (typeof m === "string" ? { type: m } : m)) } : { type: "text", text };
export const p = (...content: DocJson[]): DocJson => ({ type: "paragraph", content });
export const h = (level: number, text: string, attrs: Record<string, unknown> = {}): DocJson => ({ type: "heading", attrs: { level, ...attrs }, content: [t(text)] });
export const li = (...content: DocJson[]): DocJson => ({ type: "listItem", content });
export const doc = (...content: DocJson[]): DocJson => ({ type: "doc", content });
export const link = (href: string) => ({ type: "link", attrs: { href } });
export const page = (id: string, title: string, content: DocJson, extra: Partial<Page> = {}): Page => ({ id, title, canvasType: "doc", content, ...extra });
export const pagesOf = (...ps: Page[]) => ({ ids: ps.map((x) => x.id), pages: Object.fromEntries(ps.map((x) => [x.id, x])) });
/** A 1×1 PNG. */
export const PNG_1x1 =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";
