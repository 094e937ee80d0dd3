// The page events a mounted slides editor answers. Each handler turns bad
// input into an outcome and leaves the deck unchanged.

import { acted, dispatchDomAction, fail, noop, nothingToDo, onDomAction, tell, type Outcome } from "../../core/actionBus";
import { LAYOUTS, migrateLayout, newSlideId, readColour, SLIDE_BLOCK_TYPES, slidePlainText, type BlockType, type Slide } from "../../deck";
import { DeckModel } from "./model";
import { aiFormatInstructions, SLIDE_TOOLS, toolRequest, type SlideToolId } from "./prompts";
import { semanticSelect, SEMANTIC_FAILED, type CompletionModel } from "./semantic";
import { formatSize, withRegionStyle, styleOfRegion, type Measurer } from "./textSize";

/** The agent loop's lane, when it is ready. */
export interface AgentLane {
  run(req: { instructions: string; label: string; pageId: string }): void;
}

export interface SlidesEventDeps {
  model?: () => CompletionModel | null;
  agentLane?: () => AgentLane | null;
  /** Hands an assistant action to the prompt runner; answers whether something took it. */
  runPrompt?: (req: { prompt: string; selection: string; skipQuorin: true; displayOnly?: boolean; displayLabel: string }) => boolean;
  measurer?: () => Measurer | null;
  notice?: (text: string, ms?: number) => void;
  openImagePicker?: () => void;
  openImport?: () => void;
  exportMarkdown?: () => void;
  exportPptx?: () => void;
  present?: () => void;
  editRegion?: (region: string) => void;
  /** Deleting from the toolbar (with its undo notice). */
  deleteWithUndo?: () => void;
}

export const AGENT_NOT_READY = "The agent lane is not available yet — try again in a moment.";
export const NO_NAV_SLIDES = "no slides";

/** The default prompt runner: the page event, when something listens to it. */
export function runPromptEvent(req: Parameters<NonNullable<SlidesEventDeps["runPrompt"]>>[0]): boolean {
  const out = dispatchDomAction("halm:run-prompt", req, { broadcast: true });
  return out.kind !== "unhandled";
}

export function searchSlides(slides: readonly Slide[], query: string): number[] {
  const q = query.toLowerCase();
  return slides.flatMap((s, i) => (slidePlainText(s, i + 1).toLowerCase().includes(q) ? [i] : []));
}

export function runTool(m: DeckModel, id: string, deps: SlidesEventDeps): Outcome {
  if (!SLIDE_TOOLS.some((t) => t.id === id)) return noop(`unknown tool id: ${id}`);
  m.commitEdit();
  if (id === "ai-format") {
    const lane = deps.agentLane?.();
    if (!lane) return tell(AGENT_NOT_READY);
    lane.run({ instructions: aiFormatInstructions(m.slide, m.current + 1), label: "AI Format", pageId: m.pageId });
    return acted(`ran ${id}`);
  }
  const req = toolRequest(id as SlideToolId, m.deck, m.dims, m.current);
  if (!req) return noop(`unknown tool id: ${id}`);
  const run = deps.runPrompt ?? runPromptEvent;
  const took = run({ prompt: req.prompt, selection: m.slide.heading, skipQuorin: true, ...(req.displayOnly ? { displayOnly: true } : {}), displayLabel: req.label });
  if (!took) return tell("The assistant is not available yet — try again in a moment.");
  return acted(`ran ${id}`);
}

export function installSlidesEvents(m: DeckModel, deps: SlidesEventDeps = {}): () => void {
  const offs: (() => void)[] = [];
  const on = <D>(name: string, h: (d: D) => Outcome) => offs.push(onDomAction<D>(name, (ev) => h((ev.detail ?? {}) as D)));

  on<Record<string, unknown>>("halm:slides-op", (d) => {
    const op = d?.op;
    if (typeof op !== "string" || !op) return noop("no op in detail");
    switch (op) {
      case "replace":
        if (!d.content || typeof d.content !== "object") return fail("replace needs the deck as `content`");
        m.replaceDeck(d.content);
        return acted("replaced deck");
      case "add": {
        const bullets = Array.isArray(d.bullets) ? d.bullets.map(String) : [];
        const heading = typeof d.heading === "string" && d.heading.trim() ? d.heading : "New Slide";
        const slide: Slide = {
          id: newSlideId(),
          layout: "idea",
          heading,
          blocks: bullets.length ? [{ type: "bullets", content: bullets.join("\n") }] : [{ type: "text", content: "" }],
        };
        m.appendSlides([slide]);
        return acted("slide added");
      }
      case "delete": {
        let i = m.current;
        if (d.n !== undefined && d.n !== null) {
          const n = Number(d.n);
          if (!Number.isInteger(n)) return noop(`no slide ${String(d.n)}`);
          i = n === -1 ? m.deck.slides.length - 1 : n - 1;
          if (i < 0 || i >= m.deck.slides.length) return noop(`no slide ${n}`);
        }
        m.deleteSlide(i);
        return acted("slide deleted");
      }
      case "duplicate":
        m.duplicate();
        return acted("slide duplicated");
      case "clear":
        m.commitEdit();
        m.current = 0;
        m.apply({ ...m.deck, slides: [{ id: newSlideId(), layout: "idea", heading: "", blocks: [] }] });
        return acted("deck cleared");
      case "retitle": {
        const heading = typeof d.heading === "string" ? d.heading : "";
        if (!heading.trim()) return noop("no heading given");
        let i = m.current;
        if (d.n !== undefined && d.n !== null) {
          const n = Number(d.n);
          const at = n === -1 ? m.deck.slides.length : n;
          if (!Number.isInteger(n) || at < 1 || at > m.deck.slides.length) return noop(`no slide ${String(d.n)}`);
          i = at - 1;
        } else if (!m.deck.slides[i]) return noop("no slide (current)");
        m.commitEdit();
        m.setRegionText("heading", heading, i);
        return acted(`retitled slide ${i + 1} to “${heading}”`);
      }
      default:
        return noop(`unhandled op: ${op}`);
    }
  });

  on<Record<string, unknown> | null>("halm:slide-nav", (d) => {
    if (!d || typeof d !== "object" || !d.kind) return noop("no detail");
    const n = m.deck.slides.length;
    if (!n) return noop(NO_NAV_SLIDES);
    switch (d.kind) {
      case "next":
        m.goTo(m.current + 1);
        break;
      case "prev":
        m.goTo(m.current - 1);
        break;
      case "first":
        m.goTo(0);
        break;
      case "last":
        m.goTo(n - 1);
        break;
      case "goto": {
        const i = Number(d.index);
        if (d.index === undefined || d.index === null || !Number.isFinite(i)) return noop("goto without index");
        m.goTo(Math.trunc(i));
        break;
      }
      default:
        return noop(`unhandled nav kind: ${String(d.kind)}`);
    }
    return acted(`slide ${m.current + 1} of ${n}`);
  });

  on<Record<string, unknown>>("halm:slide-format", (d) => {
    const command = d?.command;
    if (command === "size" || command === "fit") return formatSize(m, d, deps.measurer?.() ?? null);
    if (command === "background") {
      const c = readColour(d.value);
      if (!c) return fail(`“${String(d.value)}” is not a colour`);
      m.commitEdit();
      m.mapCurrent((s) => ({ ...s, bgFill: { ...(s.bgFill ?? {}), color: c } }));
      return acted(`slide background ${c}`);
    }
    if (command === "color") {
      const c = readColour(d.value);
      if (!c) return fail(`“${String(d.value)}” is not a colour`);
      m.commitEdit();
      const region = m.selected;
      if (region) {
        m.mapCurrent((s) => withRegionStyle(s, region, { ...styleOfRegion(s, region), color: c }));
        return acted(`text colour ${c} on ${region}`);
      }
      m.mapCurrent((s) => {
        let out = withRegionStyle(s, "heading", { ...s.headingStyle, color: c });
        if (s.subheading) out = withRegionStyle(out, "subheading", { ...s.subheadingStyle, color: c });
        out.blocks.forEach((b, i) => {
          if (["text", "bullets", "quote", "stat", "code"].includes(b.type)) out = withRegionStyle(out, `block:${i}`, { ...b.style, color: c });
        });
        return out;
      });
      return acted(`text colour ${c} on slide`);
    }
    return noop(`unhandled format command: ${String(command)}`);
  });

  on<Record<string, unknown>>("halm:slide-action", (d) => {
    const kind = String(d?.kind ?? "");
    switch (kind) {
      case "layout": {
        if (!(LAYOUTS as readonly string[]).includes(String(d.value)) && migrateLayout(d.value) === "idea" && d.value !== "idea") return fail(`“${String(d.value)}” is not a layout — use cover, idea or comparison`);
        m.commitEdit();
        m.mapCurrent((s) => ({ ...s, layout: migrateLayout(d.value) }));
        break;
      }
      case "insert": {
        const type = String(d.value) as BlockType;
        if (!SLIDE_BLOCK_TYPES.includes(type)) return fail(`“${String(d.value)}” is not a block type`);
        if (type === "image") deps.openImagePicker?.();
        else {
          const i = m.insertBlock(type);
          m.beginEdit(`block:${i}`);
          deps.editRegion?.(`block:${i}`);
        }
        break;
      }
      case "edit-region": {
        const region = String(d.value ?? "");
        if (slideRegionMissing(m, region)) return noop(`no region ${region} on this slide`);
        m.beginEdit(region);
        deps.editRegion?.(region);
        break;
      }
      case "duplicate":
        m.duplicate();
        break;
      case "delete":
        if (deps.deleteWithUndo) deps.deleteWithUndo();
        else m.deleteSlide();
        break;
      case "free-position":
        if (!m.toggleFreePosition()) return noop("no block on this slide");
        break;
      case "import":
        deps.openImport?.();
        break;
      case "export-md":
        deps.exportMarkdown?.();
        break;
      case "export-pptx":
        deps.exportPptx?.();
        break;
      case "present":
        deps.present?.();
        break;
      default:
        return noop(`unhandled slide action: ${kind}`);
    }
    return acted(`slide action: ${kind}`);
  });

  on<Record<string, unknown>>("halm:slide-tool", (d) => {
    const id = d?.id;
    if (typeof id !== "string" || !id) return noop("no tool id in detail");
    if (!SLIDE_TOOLS.some((t) => t.id === id)) return noop(`unknown tool id: ${id}`);
    return runTool(m, id, deps);
  });

  on<Record<string, unknown>>("halm:slides-find", (d) => {
    const query = typeof d?.query === "string" ? d.query.trim() : "";
    if (!query) return noop("empty query");
    const hits = searchSlides(m.deck.slides, query);
    if (!hits.length) {
      deps.notice?.("No matching slides found.", 3000);
      return acted("find");
    }
    m.setHighlights(hits.map((slide) => ({ slide, score: 1 })));
    return acted("find");
  });

  on<Record<string, unknown>>("halm:slides-semantic", (d) => {
    const instruction = typeof d?.instruction === "string" ? d.instruction.trim() : "";
    if (!instruction) return noop("empty instruction");
    const model = deps.model?.() ?? null;
    const deck = m.deck;
    void (async () => {
      try {
        if (!model) throw new Error("No AI provider configured. Open Settings → AI Models.");
        const hits = await semanticSelect(model, deck, instruction);
        m.setHighlights(hits);
        if (!hits.length) deps.notice?.("No matching slides found.", 3000);
      } catch (e) {
        deps.notice?.(e instanceof Error && e.message ? e.message : SEMANTIC_FAILED, 4000);
      }
    })();
    return acted("semantic selection started");
  });

  on<Record<string, unknown>>("halm:canvas-op", (d) => {
    const op = d?.op;
    if (op === "undo") return m.undo() ? acted("undo") : nothingToDo("nothing left in the deck undo stack");
    if (op === "redo") return m.redo() ? acted("redo") : nothingToDo("nothing left in the deck redo stack");
    return noop(`unhandled canvas op: ${String(op)}`);
  });

  return () => offs.forEach((f) => f());
}

function slideRegionMissing(m: DeckModel, region: string): boolean {
  const s = m.slide;
  if (region === "heading") return false;
  if (region === "subheading") return false;
  const mm = /^block:(\d+)(:meta)?$/.exec(region);
  return !mm || !s.blocks[Number(mm[1])];
}
