// What a store-side document write needs of the agent run it belongs to. The
// agent runtime provides it; documents only depend on this shape.

import type { Verdict } from "../store/workspaceStore";

export interface Lease { run_id: string; fencing_token: number }

export interface LandingRecord {
  pageId: string;
  tool: string;
  op: string;
  detail?: string;
  lost?: string;
  shape?: DocShape & { unsectioned?: boolean };
  note: string;
}

export interface DocShape { blocks: number; h1: number; h2: number; h3: number; chars: number }

export interface RunContext {
  runId: string;
  /** The page the run is bound to, if any. */
  boundPageId?: string;
  /** The runtime's refusal text while a change waits for the user's confirmation (for this page or any). */
  stagedChange(pageId: string): string | null;
  /** The generation of the page this run last read (undefined: never read). */
  lastRead(pageId: string): number | undefined;
  lease?: Lease;
  /** Stamps the run's effect onto new or changed blocks. */
  stamp?(content: unknown, old: unknown): unknown;
  /** Commits through the runtime (step 6 inside a run). */
  land(pageId: string, content: unknown, opts: { parent: number | "none"; created?: boolean; lease?: Lease; frame?: { packIds: string[] } }): Verdict;
  /** Records the landing with the run (tool, op, detail, loss, shape). */
  record(landing: LandingRecord): void;
  /** How many agent acts the run has taken (insistence expires after two). */
  acts(): number;
  /** Pages this run has replaced whole. */
  replacedWhole: Set<string>;
}
