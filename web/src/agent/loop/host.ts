// What the loop needs of the tool registry: the turn's menu (hot tools, the
// cold menu, the family loader), the argument validator and dispatch. The
// registry binds to this; tests use small doubles.

import type { MediaBlock, ToolCall, ToolDecl } from "../../ai/types";
import type { ToolEntry } from "../../canvas/tools";

export const VERIFY_REPORT_TOOL = "verification_report";
export const VISION_TOOL = "canvas_vision";
export const CREATE_DOC_TOOL = "agent_tools_pack_create_headless";
export const ARTIFACT_PLAN_TOOL = "agent_tools_artifact_plan_both";
export const MAIL_SEARCH_TOOL = "agent_tools_email_inbox_search_both";
export const MAIL_READ_TOOLS = ["agent_tools_email_inbox_fetch_both", "agent_tools_email_inbox_get_thread_headed"];

export type TurnContext = "interactive" | "autonomous";

export interface MenuRequest {
  context: TurnContext;
  systemAgent?: boolean;
  grants?: readonly string[];
  homeFamilies?: readonly string[];
  surface?: string;
  binding: PageBinding | null;
  adapterId: string;
  /** The page's own tools the adapter's provider-side tools stand in for. */
  suppressed?: ReadonlySet<string>;
  visualVerify: boolean;
  forbidKinds: readonly string[];
  /** The request was a remember/forget sentence: only the memory tools stay. */
  memoryTurn: boolean;
}

export interface FamilyLoad {
  /** The tool result the model reads. */
  text: string;
  /** The canvas kind the loaded family writes to, when it writes. */
  writesCanvas?: string | null;
}

export interface LoopMenu {
  /** The tools sent in full this round (grows as families load). */
  hot(): ToolDecl[];
  /** Names and one-line descriptions of the families not sent in full ("" when families are not used). */
  coldMenu: string;
  /** Instructions of the document write door, when the turn has the facade. */
  writeDoorInstructions?: string;
  /** Every tool of the turn, hot or cold. */
  all(): ReadonlyArray<{ name: string }>;
  /** The family a cold, not yet loaded tool belongs to; null when the tool is hot or unknown. */
  coldFamilyOf(name: string): string | null;
  load(family: string): FamilyLoad;
  /** The refusal of a tool the turn withholds (the write door, a memory turn), or null. */
  withheld(name: string): string | null;
}

export interface PageBinding {
  pageId: string;
  boundBy: string;
}

export interface LoopRuntime {
  runId: string | null;
  modelSeesImages: boolean;
  binding: PageBinding | null;
  ledger: unknown;
  admission?: unknown;
  callContext?: unknown;
  invokeAgent?: unknown;
  agentId?: string | null;
  grants?: readonly string[];
  projectRound?: unknown;
  systemAgent?: boolean;
  forbidKinds: readonly string[];
  gate?: unknown;
  signal?: AbortSignal;
  attachments?: unknown;
  verifyArtifact?: string | null;
}

export interface DispatchAnswer {
  text: string;
  ok: boolean;
  /** A write that landed: the surface and page it went to. */
  write?: { surface: string; pageId?: string | null } | null;
  acts?: number;
  actKind?: string | null;
  mediaBlocks?: MediaBlock[];
  /** The gate suspended the call; the turn ends waiting for approval. */
  suspended?: unknown;
}

export type Validation = { input: unknown } | { refusal: string };

export interface LoopToolHost {
  menu(req: MenuRequest): LoopMenu;
  /** Fixes or refuses a call's input (once per tool per turn; then the tool decides). */
  validate?(call: ToolCall, refusedBefore: ReadonlySet<string>): Validation;
  dispatch(call: ToolCall, runtime: LoopRuntime): Promise<DispatchAnswer>;
  /** Whether a tool writes or acts (read tools answer the fetchable test). */
  writes?(name: string): boolean;
  /** A write tool whose result the verify step must accept from an engine finding. */
  isWrite?(name: string): boolean;
}

function resultText(r: Awaited<ReturnType<ToolEntry["dispatch"]>>): string {
  if (typeof r === "string") return r;
  if (r && typeof r === "object" && "message" in r && typeof r.message === "string") return r.message;
  return JSON.stringify(r);
}

/** A host over plain tool tables: every tool hot, no families; the fallback until a registry is bound. */
export function tableHost(tables: () => ToolEntry[]): LoopToolHost {
  return {
    menu: () => {
      const entries = tables();
      const decls = entries.map((e) => e.def as ToolDecl);
      return {
        hot: () => decls,
        coldMenu: "",
        all: () => decls,
        coldFamilyOf: () => null,
        load: (family) => ({ text: `(no tool family "${family}" in this turn)` }),
        withheld: () => null,
      };
    },
    dispatch: async (c, rt) => {
      const entry = tables().find((e) => e.def.name === c.name);
      if (!entry) return { text: `(unknown tool "${c.name}")`, ok: false };
      try {
        const input = (c.input && typeof c.input === "object" ? c.input : {}) as Record<string, unknown>;
        const text = resultText(await entry.dispatch(input, { runId: rt.runId ?? undefined, modelSeesImages: rt.modelSeesImages }));
        return { text, ok: !text.startsWith("(") };
      } catch (e) {
        return { text: `(${c.name} failed: ${e instanceof Error ? e.message : String(e)})`, ok: false };
      }
    },
  };
}
