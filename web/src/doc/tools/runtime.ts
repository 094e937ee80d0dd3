// The document side of an agent run, built from the runtime the tool
// registry hands each call: the run's binding, its reads and whole
// replacements, and its write context (the effect ledger's identity and
// stamp when the run is journaled). One host per run, so the reads a tool
// records are there for the run's next write.

import { DocRun } from "../../agent/docRun";
import { consentAsker, lookupTool, NO_CARD, STOPPED_BEFORE_ANSWER } from "../../agent/tools";
import type { Admission } from "../../agent/admission";
import type { EffectLedger } from "../../agent/effectLedger";
import { commitPack, type Verdict } from "../../store/workspaceStore";
import type { RunContext } from "../../agent/runContext";
import { docToolEnv, type DocRunHost, type DocToolRuntime, type FileRecord } from "./env";
import { testSeams } from "../../core/testSeams";

/** The fields of the registry's runtime that the document tools read. */
export interface RegistryRuntime {
  runId?: string;
  modelSeesImages?: boolean;
  binding?: { pageId?: string | null; boundBy?: string; kind?: string | null; title?: string | null } | null;
  /** The run's effect ledger when it is journaled. */
  effects?: unknown;
  admission?: unknown;
  /** The request's attached files (entries without an id are ignored). */
  attachments?: unknown;
  context?: "interactive" | "autonomous";
  gate?: unknown;
  signal?: AbortSignal;
  consent?: DocToolRuntime["consent"];
  /** Already a document runtime (tests, or a caller that built one). */
  doc?: DocRunHost;
}

const HOSTS_KEPT = 32;
const hosts = new Map<string, Host>();

function bindingOf(pageId: string | undefined): { pageId: string; kind: string; label: string } | undefined {
  if (!pageId) return undefined;
  const page = docToolEnv().workspace().pages.find((p) => p.id === pageId);
  if (!page) return undefined;
  return { pageId, kind: page.canvasType ?? "doc", label: page.title };
}

const isLedger = (v: unknown): v is EffectLedger =>
  !!v && typeof (v as EffectLedger).prepare === "function" && typeof (v as EffectLedger).stampOf === "function" && typeof (v as EffectLedger).settled === "function";

type Host = DocRunHost & { observe(pageId: string | undefined): void };

function makeHost(rt: RegistryRuntime & { runId: string }): Host {
  let bound = rt.binding?.pageId ?? undefined;
  // The binding the loop last handed over: a change there (not a create of ours) moves the run.
  let seen = bound;
  const reads = new Map<string, number>();
  const replacedWhole = new Set<string>();
  let acts = 0;
  const ledger = isLedger(rt.effects) ? rt.effects : null;
  const run = ledger ? new DocRun({ runId: rt.runId, ledger, admission: rt.admission as Admission | undefined, boundPageId: bound, acts: () => acts }) : null;
  return {
    runId: rt.runId,
    binding: () => bindingOf(bound),
    noteRead: (pageId, generation) => {
      reads.set(pageId, generation);
      run?.noteRead(pageId, generation);
    },
    rebind: (pageId) => {
      bound = pageId;
    },
    observe: (pageId) => {
      if (pageId && pageId !== seen) bound = pageId;
      seen = pageId;
    },
    forWrite: async (pageId, args): Promise<RunContext | { refused: string }> => {
      acts += 1;
      if (run) return run.forWrite(pageId, args ?? null);
      return {
        runId: rt.runId,
        boundPageId: bound,
        stagedChange: () => null,
        lastRead: (p) => reads.get(p),
        land: (p, content, opts): Verdict => commitPack(p, content, "agent-write", { parent: opts.parent, created: opts.created, runId: rt.runId, lease: opts.lease, frame: opts.frame }),
        record: () => {},
        acts: () => acts,
        replacedWhole,
      };
    },
  };
}

/** Asks on the registry's consent card; the act runs from the card's answer with the arguments it finally holds. */
function registryConsent(rt: RegistryRuntime): NonNullable<DocToolRuntime["consent"]> {
  return async (card, act) => {
    const ask = consentAsker();
    if (!ask) return NO_CARD(card.tool);
    if (rt.signal?.aborted) return STOPPED_BEFORE_ANSWER;
    const def = lookupTool(card.tool)?.def;
    const describe = (args: Record<string, unknown>) => card.describe?.(args) ?? card.description;
    return ask({
      runId: rt.runId ?? null,
      tool: { name: card.tool, description: card.description, inputSchema: def?.inputSchema ?? { type: "object", properties: {} } },
      args: card.args,
      signal: rt.signal,
      dispatch: (finalArgs) => act(finalArgs),
      restage: async (args) => ({ args, description: describe(args) }),
    });
  };
}

/** A finished run's host goes: its bound page and the revisions it read are of no use to anyone after. */
export const forgetRunHost = (runId: string) => void hosts.delete(runId);

/** The document runtime of a registry call: the run's host (kept per run) with the call's own fields. */
export function docRuntimeOf(rt: RegistryRuntime = {}): DocToolRuntime {
  let doc = rt.doc;
  if (!doc && rt.runId) {
    let host = hosts.get(rt.runId);
    if (!host) {
      host = makeHost(rt as RegistryRuntime & { runId: string });
      hosts.set(rt.runId, host);
      if (hosts.size > HOSTS_KEPT) hosts.delete(hosts.keys().next().value as string);
    } else host.observe(rt.binding?.pageId ?? undefined);
    doc = host;
  }
  return {
    runId: rt.runId,
    modelSeesImages: rt.modelSeesImages,
    ...(doc ? { doc } : {}),
    ...(Array.isArray(rt.attachments) ? { attachments: rt.attachments.filter((f): f is FileRecord => !!f && typeof f === "object" && typeof (f as FileRecord).id === "string") } : {}),
    ...(rt.context ? { context: rt.context } : {}),
    ...(rt.gate !== undefined ? { gate: rt.gate } : {}),
    consent: rt.consent ?? registryConsent(rt),
  };
}

const _forgetRunHosts = () => hosts.clear();

// What tests may reset or replace here; they take it from ./runtime.test-support.
declare global {
  interface HalmTestSeams {
    "doc/tools/runtime": { _forgetRunHosts: typeof _forgetRunHosts };
  }
}
testSeams("doc/tools/runtime", { _forgetRunHosts });
