// The tools that act on the deck on screen through the editor's page events,
// and the headed ones that bring a slides canvas on screen first.

import {
  capacityTable,
  createDefaultPresentation,
  dimsOf,
  geometryFor,
  isUntouchedDeck,
  migrateLayout,
  readBlock,
  readDeck,
  roomAfterHeading,
  sizeLabel,
  CANVAS_PRESETS,
  type Block,
  type Deck,
  type Slide,
} from "../../deck";
import { addPack, commitPack } from "../../store/workspaceStore";
import { docToolEnv, type DocToolRuntime } from "../../doc/tools/env";
import type { Args } from "./args";

export const HEADED_WAIT_MS = 350;
const CREATE = "agent_tools_slides_create_slide_deck_headed";

type Active = { pageId: string; deck: Deck; handle: { measuredFit?: (forAgent?: boolean) => { overflow: number; unused: number; text: string } | null } };

function activeDeck(): Active | null {
  const a = docToolEnv().active();
  if (!a || a.kind !== "slides") return null;
  return { pageId: a.pageId, deck: readDeck(a.handle.getJson()), handle: a.handle as unknown as Active["handle"] };
}

/** Brings a slides canvas on screen: the one there, else the workspace's first deck page. */
async function headed(): Promise<Active | null> {
  const env = docToolEnv();
  const now = activeDeck();
  if (now) return now;
  const page = env.workspace().pages.find((p) => p.canvasType === "slides");
  if (!page) return null;
  env.navigate(page.id);
  await env.sleep(HEADED_WAIT_MS);
  return activeDeck();
}

const fitNote = (a: Active | null): string => {
  const m = a?.handle.measuredFit?.(true);
  return m ? ` ${m.text}.` : "";
};

const TOOL_BLOCK_TYPES = new Set(["text", "bullets", "image", "quote", "code", "stat", "chart"]);

/** A slide of the older create form: the legacy layout names read through the layout migration. */
export function legacySlide(v: unknown, i: number, stamp: string): Slide {
  const a = (v && typeof v === "object" ? v : {}) as Args;
  const text = (k: string) => (typeof a[k] === "string" ? (a[k] as string).trim() : "");
  const bullets = Array.isArray(a.bullets) ? a.bullets.map((b) => String(b ?? "").trim()).filter(Boolean) : [];
  const legacy = typeof a.layout === "string" ? a.layout : i === 0 ? "title" : text("quote") ? "quote" : bullets.length ? "bullets" : "content";
  let blocks: Block[] = [];
  if (Array.isArray(a.blocks))
    blocks = a.blocks
      .map(readBlock)
      .filter((b): b is Block => !!b && TOOL_BLOCK_TYPES.has(b.type) && b.content.trim() !== "");
  if (!blocks.length) {
    if (text("body")) blocks.push({ type: "text", content: text("body") });
    if (bullets.length) blocks.push({ type: "bullets", content: bullets.map((b) => `- ${b}`).join("\n") });
    if (text("quote")) blocks.push({ type: "quote", content: text("quote") });
  }
  const s: Slide = { id: `slide-${stamp}-${i}`, layout: migrateLayout(legacy), heading: text("heading"), blocks };
  if (text("subheading")) s.subheading = text("subheading");
  if (text("notes")) s.notes = text("notes");
  return s;
}

export async function createSlideDeck(input: Args, rt: DocToolRuntime): Promise<string> {
  const list = Array.isArray(input.slides) ? input.slides : [];
  if (!list.length) return `(${CREATE}: slides array is empty)`;
  const stamp = Date.now().toString(36);
  const slides = list.map((v, i) => legacySlide(v, i, stamp));
  const env = docToolEnv();
  const on = await headed();
  if (on && isUntouchedDeck(on.deck)) {
    const out = env.dispatch("halm:slides-op", { op: "replace", content: { ...on.deck, slides } });
    if (out.kind === "unhandled") return `(${CREATE}: slides canvas not mounted; navigation may have failed)`;
    return `Created deck with ${slides.length} slides (${on.pageId}) on the slides canvas.${fitNote(activeDeck())}`;
  }
  const title = slides[0]!.heading || "Presentation";
  const runId = rt?.doc?.runId ?? rt?.runId;
  const id = addPack("slides", runId, undefined, title);
  commitPack(id, { ...createDefaultPresentation(), slides }, "agent-write", { parent: "none", created: true, ...(runId ? { runId } : {}) });
  rt?.doc?.rebind?.(id);
  const left = on ? env.workspace().pages.find((p) => p.id === on.pageId)?.title ?? "the deck on screen" : null;
  env.navigate(id);
  await env.sleep(HEADED_WAIT_MS);
  if (!activeDeck()) return `(${CREATE}: slides canvas not mounted; navigation may have failed)`;
  return `Created a new presentation “${title}” (${id}) with ${slides.length} slide(s), and opened it.${left ? ` Left “${left}” untouched — say so, and mention the new deck by name.` : ""}`;
}

export async function addSlidesToDeck(input: Args): Promise<string> {
  const list = Array.isArray(input.slides) ? input.slides : [];
  if (!list.length) return "(agent_tools_slides_add_slides_to_deck_headed: slides array is empty)";
  const on = await headed();
  if (!on) return "(agent_tools_slides_add_slides_to_deck_headed: no slide deck is open on screen — open one first)";
  const stamp = Date.now().toString(36);
  const slides = list.map((v, i) => legacySlide(v, on.deck.slides.length + i + 1, stamp));
  docToolEnv().dispatch("halm:slides-op", { op: "replace", content: { ...on.deck, slides: [...on.deck.slides, ...slides] } });
  return `Appended ${slides.length} slides to the deck.${fitNote(activeDeck())}`;
}

export async function shrinkToFit(input: Args): Promise<string> {
  const on = await headed();
  if (!on) return "(shrink_to_fit: no slide deck is open on screen — open one first)";
  const out = docToolEnv().dispatch("halm:slide-format", { command: "fit", ...(typeof input.target === "string" ? { target: input.target } : {}) });
  if (out.kind === "acted") return `Shrank the slide text — ${out.note ?? "done"}. The slide no longer overflows (re-measured after applying).`;
  if (out.kind === "tell") return out.msg;
  if (out.kind === "noop") return `(shrink_to_fit: ${out.reason})`;
  if (out.kind === "error") return `(shrink_to_fit: ${out.msg})`;
  return "(shrink_to_fit: no slide deck is open on screen — open one first)";
}

export async function slideCapacity(): Promise<string> {
  const on = await headed();
  if (!on) return "(slide_capacity: no slide deck is open on screen — open one first)";
  const dims = dimsOf(on.deck);
  const label = CANVAS_PRESETS.find((p) => p.w === dims.w && p.h === dims.h)?.label ?? sizeLabel(dims);
  const lines = [`CANVAS — this deck is ${dims.w}×${dims.h}px (${label}). Every \`fontSize\` is in these px and every \`frame\` percent is of these dimensions.`];
  const box = typeof document !== "undefined" ? document.querySelector<HTMLElement>(".slide-box") : null;
  const rect = box?.getBoundingClientRect();
  if (rect && rect.width > 0) {
    const s = (rect.width / dims.w).toFixed(3);
    lines.push(
      `RENDERED — on screen the frame is ${Math.round(rect.width)}×${Math.round(rect.height)}px (${s}× the canvas). That is the coordinate space of the vision screenshot: multiply a position you read off the picture by 1/${s} to get canvas px.`,
    );
  } else lines.push("RENDERED — no slide is mounted, so the on-screen size cannot be measured.");
  const sel = (docToolEnv().active()?.handle.getSelection() as { slide?: number } | null) ?? null;
  const n = sel?.slide ?? 1;
  const slide = on.deck.slides[n - 1];
  if (slide) {
    const g = geometryFor(dims);
    const p = g.patterns[slide.layout];
    const rule =
      slide.layout === "cover"
        ? "a cover's first flow image becomes the full-bleed backdrop behind the text"
        : `a flow image takes up to ${Math.round(Math.min(g.imageMax, roomAfterHeading(g, slide.layout, 1)))}px of what the heading leaves, and a chart at least ${Math.round(g.chartMin)}px`;
    lines.push(`BUDGET — slide ${n} (id ${slide.id}) is \`${slide.layout}\`: ${p.usableHeight}px of usable height, heading ${p.heading}px at ${p.headingLine}px a line; ${rule}.`);
    const m = on.handle.measuredFit?.(true);
    if (m) lines.push(m.overflow > 0 ? `ROOM — slide ${n} currently overflows by ${Math.round(m.overflow)}px. ${m.text}` : `ROOM — slide ${n} has ${Math.round(m.unused)}px of unused height inside the frame.`);
  }
  lines.push(capacityTable(dims));
  return lines.join("\n");
}

// ---- the deck on screen through page events

export function addSlideOnScreen(input: Args): string {
  const heading = typeof input.heading === "string" ? input.heading.trim() : "";
  const bullets = Array.isArray(input.bullets) ? input.bullets.map(String).filter((b) => b.trim()) : [];
  if (!heading && !bullets.length) return "provide heading and/or bullets";
  const out = docToolEnv().dispatch("halm:slides-op", { op: "add", heading, bullets });
  if (out.kind === "unhandled") return "slides canvas not active";
  return JSON.stringify({ ok: out.kind === "acted", added: heading || "slide" });
}

export function deleteSlideOnScreen(input: Args): string {
  const n = input.n;
  if (typeof n !== "number" || !Number.isInteger(n) || n < 1) return "n must be a positive slide number";
  const out = docToolEnv().dispatch("halm:slides-op", { op: "delete", n });
  if (out.kind === "unhandled") return "slides canvas not active";
  if (out.kind !== "acted") return `(no slide ${n})`;
  return JSON.stringify({ ok: true, deleted: `slide ${n} (undo to restore)` });
}

export function clearDeckOnScreen(): string {
  const out = docToolEnv().dispatch("halm:slides-op", { op: "clear" });
  if (out.kind === "unhandled") return "slides canvas not active";
  return JSON.stringify({ ok: true, cleared: "deck (undo to restore)" });
}
