// The agent's tools over the window itself: switching the canvas, resizing the
// card on top, and running the app-wide actions that are safe for an agent
// (in-app, reversible, never outward).

import type { ToolEntry } from "../agent/tools";
import { bindRun } from "./runBinding";
import type { Outcome } from "../core/actionBus";
import type { ActionSpec } from "../router";

// ---- the canvas switch

export const CANVAS_TARGETS = ["home", "doc", "sheet", "slides", "email", "calendar", "browser", "settings", "playground"] as const;

export interface ActivePage {
  id: string;
  type: string;
  title: string;
  empty: boolean;
}

export interface AppToolsWindowHost {
  switchCanvas(target: string): void;
  activePage(): ActivePage | null;
  pageIds(): string[];
  /** The topmost viewer overlay that can be resized, with its set and measured size. */
  topResizable(): { id: string; size: { width: number; height: number } | null; measured: { width: number; height: number } | null } | null;
  resize(id: string, size: { width: number; height: number } | null): void;
  screen(): { width: number; height: number };
  actions(): readonly ActionSpec[];
  runAction(id: string, args: Record<string, unknown>): Promise<Outcome | null>;
}

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** `onActive` hears the page that is active afterwards (the run records it as its target). */
export async function switchCanvas(target: string, host: AppToolsWindowHost, onActive?: (pageId: string) => void): Promise<string> {
  const t = target.trim().toLowerCase();
  if (!(CANVAS_TARGETS as readonly string[]).includes(t)) return `(unknown canvas "${target}" — one of ${CANVAS_TARGETS.join(", ")})`;
  const before = host.activePage();
  const known = new Set(host.pageIds());
  host.switchCanvas(t);
  await wait(100);
  const now = host.activePage();
  if (!now) return `(switched to ${t} but no document is active — nothing was opened or created)`;
  onActive?.(now.id);
  const what = `${now.type} document "${now.title}" (${now.id})`;
  if (before?.id === now.id) return `already on the active ${what} — nothing changed. Work in it directly.`;
  if (known.has(now.id) && !now.empty) return `switched to EXISTING ${what} — it was already in this workspace and already has content. ADD to it rather than replacing it.`;
  return `created and switched to new ${what} — it is empty.`;
}

// ---- the overlay resize

export const PRESETS: Record<string, [number, number]> = { small: [0.42, 0.42], medium: [0.62, 0.6], large: [0.86, 0.84], full: [0.97, 0.95] };
const MIN_W = 360;
const MIN_H = 240;

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : undefined);

/** The size a resize asks for, clamped to at least 360 × 240 and at most the window less 16 pixels. */
export function resizeOf(
  input: Record<string, unknown>,
  card: { size: { width: number; height: number } | null; measured: { width: number; height: number } | null },
  screen: { width: number; height: number },
): { width: number; height: number } | "reset" | null {
  const preset = typeof input.preset === "string" ? input.preset.trim().toLowerCase() : "";
  if (input.reset === true || preset === "reset") return "reset";
  let w: number | undefined;
  let h: number | undefined;
  if (preset) {
    const [fw, fh] = PRESETS[preset] ?? PRESETS.medium!;
    w = screen.width * fw;
    h = screen.height * fh;
  }
  const base = card.size ?? card.measured ?? { width: screen.width * 0.6, height: screen.height * 0.6 };
  const scale = num(input.scale);
  if (scale !== undefined) {
    w = (w ?? base.width) * scale;
    h = (h ?? base.height) * scale;
  }
  w = num(input.width) ?? w;
  h = num(input.height) ?? h;
  if (w === undefined && h === undefined) return null;
  const clamp = (v: number, lo: number, hi: number) => Math.round(Math.max(lo, Math.min(v, Math.max(lo, hi))));
  return { width: clamp(w ?? base.width, MIN_W, screen.width - 16), height: clamp(h ?? base.height, MIN_H, screen.height - 16) };
}

// ---- app-wide actions

const BLOCKED_IDS = new Set(["click", "goto-inner", "show-menu", "what-can-i-say", "generate-index", "insert-slide"]);
const OUTWARD_SCOPE = /^(?:external|network|web|shell:|browser:|calendar:|email:|agent:)/;

/** The app-wide actions an agent may run: everywhere, in-app, reversible, read or write only. */
export function runnableActions(all: readonly ActionSpec[]): ActionSpec[] {
  return all.filter((a) => {
    if (a.surface !== "*") return false;
    const tail = a.id.includes(".") ? a.id.slice(a.id.lastIndexOf(".") + 1) : a.id;
    if (BLOCKED_IDS.has(a.id) || BLOCKED_IDS.has(tail) || BLOCKED_IDS.has(tail.replace(/_/g, "-"))) return false;
    if (/slides?[._-]font[._-]?size/.test(a.id)) return false;
    const effects = a.effects ?? [];
    if (!effects.length) return false;
    return effects.every((e) => (e.kind === "read" || e.kind === "write") && e.reversibility !== "destructive" && !(e.scope && OUTWARD_SCOPE.test(e.scope)));
  });
}

const typeOk = (type: string | undefined, v: unknown) => {
  switch (type) {
    case "string":
      return typeof v === "string";
    case "number":
      return typeof v === "number" && Number.isFinite(v);
    case "integer":
      return Number.isInteger(v);
    case "boolean":
      return typeof v === "boolean";
    case "array":
      return Array.isArray(v);
    case "object":
      return typeof v === "object" && v !== null && !Array.isArray(v);
    default:
      return true;
  }
};

/** The arguments whose type matches the action's schema; the others are dropped (and logged). */
export function checkedArgs(a: ActionSpec, args: unknown): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (!args || typeof args !== "object" || Array.isArray(args)) return out;
  const props = ((a.inputSchema as { properties?: Record<string, { type?: string }> } | undefined)?.properties ?? {}) as Record<string, { type?: string }>;
  for (const [k, v] of Object.entries(args as Record<string, unknown>)) {
    const p = props[k];
    if (p && typeOk(p.type, v)) out[k] = v;
    else console.warn(`[app-action] ${a.id}: dropped argument "${k}" (${p ? `expected ${p.type}` : "not in the schema"})`);
  }
  return out;
}

export function outcomeText(id: string, args: Record<string, unknown>, o: Outcome | null): string {
  if (!o || o.kind === "unhandled") return `Dispatched ${id} — its handler gave no completion signal (legacy); verify the effect before claiming success.`;
  switch (o.kind) {
    case "acted":
      return `Ran ${id} ${JSON.stringify(args)}.${o.note ? ` (${o.note})` : ""}`;
    case "tell":
      return `${id}: ${o.msg}`;
    case "ask":
      return `${id} needs input from the user: ${o.msg} (already shown to them — ask or wait, don't retry blind).`;
    case "error":
      return `${id} FAILED: ${o.msg}`;
    case "noop":
      return `${id} had nothing to do (${o.reason}).`;
  }
}

export function appToolTable(host: AppToolsWindowHost): ToolEntry[] {
  return [
    {
      def: {
        name: "agent_tools_nav_switch_canvas_headed",
        description: "Switches the window to a canvas and says which document is now active (and whether it already has content).",
        inputSchema: { type: "object", properties: { target: { type: "string", enum: CANVAS_TARGETS } }, required: ["target"] },
      },
      dispatch: (i, rt) => switchCanvas(typeof i.target === "string" ? i.target : "", host, (id) => bindRun(rt, id)),
    },
    {
      def: {
        name: "agent_tools_overlay_resize_interactive",
        description: "Resizes the card the user is viewing (a photo, a result): a preset, a width/height in pixels, a scale, or reset.",
        inputSchema: {
          type: "object",
          properties: {
            preset: { type: "string", enum: ["small", "medium", "large", "full", "reset"] },
            width: { type: "number" },
            height: { type: "number" },
            scale: { type: "number" },
            reset: { type: "boolean" },
          },
        },
      },
      dispatch: (i) => {
        const top = host.topResizable();
        if (!top) return "(agent_tools_overlay_resize_interactive: no resizable card is open — ask the user to open a photo / result first, then try again)";
        const screen = host.screen();
        const r = resizeOf(i, top, screen);
        if (r === "reset") {
          host.resize(top.id, null);
          return JSON.stringify({ ok: true, applied: "auto-fit", screen });
        }
        if (!r) return JSON.stringify({ ok: true, note: "no change — pass preset (small/medium/large/full/reset), width/height (px), or scale", screen, card: top.size ?? top.measured });
        host.resize(top.id, r);
        return JSON.stringify({ ok: true, applied: r, screen });
      },
    },
    {
      def: {
        name: "agent_tools_app_run_action_headed",
        description: "Runs an app-wide action (reversible, in-app only). Call with an empty action to list them.",
        inputSchema: { type: "object", properties: { action: { type: "string" }, args: { type: "object" } } },
      },
      dispatch: async (i) => {
        const runnable = runnableActions(host.actions());
        const id = typeof i.action === "string" ? i.action.trim() : "";
        if (!id) return ["Runnable app actions (reversible, in-app only):", ...runnable.map((a) => `  ${a.id} — ${a.description}`)].join("\n");
        const a = runnable.find((x) => x.id === id);
        if (!a) return `(action "${id}" is not one an agent may run — call with an empty action to list them)`;
        const args = checkedArgs(a, i.args);
        return outcomeText(id, args, await host.runAction(id, args));
      },
    },
  ];
}
