// What a turn landed: each successful call that wrote, created, copied or
// deleted something, and each file it exported, read off the turn's calls so
// that a turn that throws half-way still knows what it left behind.

import { deltaText, hashesText, type AgentWrite } from "../../store/agentWrites";
import { actsPerformed, isSuccessResult } from "../tools/acts";
import { WRITE_DOOR } from "../tools/families";
import type { PageBinding } from "./host";
import type { TraceEntry } from "./runAgent";

export interface Landing {
  tool: string;
  /** The operation: "create", "duplicate", "delete", "append", "set_cells" … */
  op: string;
  /** The call's own answer, first line. */
  detail: string;
  /** The surface the tool writes ("doc", "sheet", "slides" …). */
  surface: string;
  /** The page it wrote, when the call or the run's binding names one. */
  pageId: string | null;
  /** A title the call or its answer names (the page's own title wins when the page is known). */
  titleHint: string;
  /** The call's arguments (what a check needs to compare claims with). */
  input: Record<string, unknown>;
}

export interface ExportLanding {
  path: string;
  bytes: number | null;
}

export const EXPORT_TOOL = "agent_tools_doc_export_both";
const SUFFIX = /_(both|headless|headed|interactive)$/;

const FAMILY_SURFACE: Record<string, string> = {
  doc: "doc",
  pack: "doc",
  mutate: "doc",
  artifact: "artifact",
  sheet: "sheet",
  slides: "slides",
  notes: "notes",
  photos: "photos",
  file: "files",
  calendar: "calendar",
  workspace: "workspace",
  agent: "agents",
  memory: "memory",
};

/** The surface and operation a landing tool's name tells. */
function toolSurfaceOp(name: string): { surface: string; op: string } {
  const bare = name.replace(/^agent_tools_/, "").replace(SUFFIX, "");
  const ctx = /^canvas_context_(doc|sheet|slides|canvas)_(.+)$/.exec(bare);
  if (ctx) return { surface: ctx[1], op: ctx[2] };
  if (bare === "agent_doc_create_sheet") return { surface: "sheet", op: "create" };
  if (bare === "agent_doc_create_deck") return { surface: "slides", op: "create" };
  const [family, ...rest] = bare.split("_");
  const op = rest.join("_") || family;
  return { surface: FAMILY_SURFACE[family] ?? family, op: /slide_deck$/.test(op) ? op.replace(/_slide_deck$/, "") : op };
}

const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const firstLine = (s: string) => (s.split("\n")[0] ?? "").trim();
const cut = (s: string, n: number) => (Array.from(s).length > n ? `${Array.from(s).slice(0, n - 1).join("")}…` : s);

function pageIdOf(input: Record<string, unknown>, result: string, binding: PageBinding | null, surface: string): string | null {
  const given = str(input.pageId) || str(input.packId) || str(input.pack_id) || str(input.page_id) || str(input.deck_id);
  if (given) return given;
  const named = /\((?:doc|page|pack|sheet|deck) ([A-Za-z0-9_-]{6,})\)/.exec(result)?.[1] ?? /\((p-[A-Za-z0-9_-]{4,}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\)/.exec(result)?.[1];
  if (named) return named;
  return surface === "doc" && binding ? binding.pageId : null;
}

function titleHintOf(input: Record<string, unknown>, result: string): string {
  const quoted = [...result.matchAll(/"([^"\n]{1,120})"/g)].map((m) => m[1]);
  // "Duplicated pack "A" as "A (copy)"": the landing is the copy.
  return str(input.title) || quoted[quoted.length - 1] || str(input.ref);
}

function exportOf(result: string): ExportLanding[] {
  try {
    const r = JSON.parse(result) as { ok?: unknown; path?: unknown; bytes?: unknown; files?: unknown; sizes?: unknown };
    if (r.ok !== true) return [];
    if (typeof r.path === "string") return [{ path: r.path, bytes: typeof r.bytes === "number" ? r.bytes : null }];
    if (Array.isArray(r.files)) {
      const sizes = Array.isArray(r.sizes) ? r.sizes : [];
      return r.files.filter((f): f is string => typeof f === "string").map((path, i) => ({ path, bytes: typeof sizes[i] === "number" ? (sizes[i] as number) : null }));
    }
  } catch {
    // an answer that is not the export's JSON exported nothing this can name
  }
  return [];
}

/** The landings of a turn's calls, in the order they happened. */
export function landingsOf(trace: readonly TraceEntry[], binding: PageBinding | null = null): { landings: Landing[]; exports: ExportLanding[] } {
  const landings: Landing[] = [];
  const exports: ExportLanding[] = [];
  for (const t of trace) {
    if (!t.ok || !isSuccessResult(t.result)) continue;
    const input = (t.call.input && typeof t.call.input === "object" ? t.call.input : {}) as Record<string, unknown>;
    if (t.call.name === EXPORT_TOOL) {
      exports.push(...exportOf(t.result));
      continue;
    }
    const acts = actsPerformed(t.call.name, input, t.result);
    if (!acts.includes("write") && !acts.includes("delete")) continue;
    if (t.call.name === "agent_tools_memory_forget_headed") continue;
    const so = toolSurfaceOp(t.call.name);
    const op = t.call.name === WRITE_DOOR ? str(input.op) || str(input.mode) || "write" : so.op;
    landings.push({ tool: t.call.name, op, detail: cut(firstLine(t.result), 160), surface: so.surface, pageId: pageIdOf(input, t.result, binding, so.surface), titleHint: titleHintOf(input, t.result), input });
  }
  return { landings, exports };
}

/**
 * Adds the landing filed in place of each page write the store took for the
 * run that neither the run's ledger nor any call of the turn accounts for:
 * what it changed and the content's hashes before and after. Several such
 * writes to one page read as one, from the first content to the last.
 */
export function withUnrecordedWrites(landed: { landings: Landing[]; exports: ExportLanding[] }, writes: readonly AgentWrite[]): { landings: Landing[]; exports: ExportLanding[] } {
  const covered = (w: AgentWrite) => landed.landings.some((l) => l.pageId === w.pageId || (l.pageId === null && l.surface === w.canvasType));
  const byPage = new Map<string, AgentWrite>();
  for (const w of writes) {
    if (w.recorded || covered(w)) continue;
    const was = byPage.get(w.pageId);
    byPage.set(
      w.pageId,
      was
        ? { ...w, before: was.before, delta: { unit: w.delta.unit, added: was.delta.added + w.delta.added, removed: was.delta.removed + w.delta.removed, bytes: was.delta.bytes + w.delta.bytes } }
        : w,
    );
  }
  if (!byPage.size) return landed;
  const filed = [...byPage.values()].map(
    (w): Landing => ({ tool: "agent-write", op: "write", detail: `${deltaText(w.delta)} · ${hashesText(w)}`, surface: w.canvasType, pageId: w.pageId, titleHint: w.title, input: {} }),
  );
  return { landings: [...landed.landings, ...filed], exports: landed.exports };
}

/** A loop error carries what the turn landed before it threw. */
export function landingsOfFailure(e: unknown): { landings: Landing[]; exports: ExportLanding[] } {
  const got = (e && typeof e === "object" ? (e as { landed?: unknown }).landed : null) as { landings: Landing[]; exports: ExportLanding[] } | null;
  return got && Array.isArray(got.landings) ? got : { landings: [], exports: [] };
}

/** Notes on an error thrown out of a turn what the turn had landed. */
export function noteLandedOnFailure(e: unknown, landed: { landings: Landing[]; exports: ExportLanding[] }): void {
  if (e && typeof e === "object" && (landed.landings.length || landed.exports.length)) (e as { landed?: unknown }).landed = landed;
}
