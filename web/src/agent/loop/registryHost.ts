// The loop's tool host over the agent tool registry: the turn's menu (hot
// tools, cold menu, family loader), the argument validator and dispatch with
// its refusals, the consent card and the approval gate.

import type { MediaBlock, ToolCall, ToolDecl } from "../../ai/types";
import { actCountOf, actKindOf } from "../tools/acts";
import { boundSurfaceOf, dispatchTool, isMedia, isSuspended, resultText } from "../tools/dispatch";
import { ALL_HOT, familyOf, WRITE_DOOR } from "../tools/families";
import { buildToolMenu } from "../tools/menu";
import { lookupTool, mcpTrustOf, toolDefsForContext } from "../tools/registry";
import type { DispatchRuntime, GateSettings } from "../tools/types";
import { validateToolInput } from "../tools/validate";
import { VERIFY_REPORT_TOOL, type DispatchAnswer, type LoopMenu, type LoopRuntime, type LoopToolHost, type MenuRequest } from "./host";

const MEMORY_FAMILIES = new Set(["memory", "agentmemory"]);

const VERIFY_REPORT_DEF: ToolDecl = {
  name: VERIFY_REPORT_TOOL,
  description: "Closes the host's VERIFY STEP: your verdict on what the screenshot shows.",
  inputSchema: {
    type: "object",
    properties: {
      verdict: { type: "string", enum: ["pass", "flagged"], description: "pass, or flagged when something looks wrong." },
      notes: { type: "string", description: "What you saw." },
    },
    required: ["verdict"],
  },
};

export const WRITE_DOOR_INSTRUCTIONS = [
  `WRITING TO THIS DOCUMENT: the turn is bound to the document on screen. Every change to it goes through ${WRITE_DOOR}:`,
  '  • {"op":"append","markdown":…,"section"?:…} adds at the end (or at the end of a section);',
  '  • {"op":"insert_after","markdown":…,"anchor":…} inserts after an anchor you read;',
  '  • {"op":"replace","markdown":…,"old_string":…} replaces text you read, exactly.',
  "The other document write tools are withheld in this turn.",
].join("\n");

/**
 * The document write tools the write door stands in for on a document-bound
 * turn. Context files are briefs beside the document, not its content, and an
 * import lands as a new page, so those writes stay open.
 */
const BESIDE_THE_DOCUMENT = new Set([WRITE_DOOR, "agent_tools_doc_write_context_file_both", "agent_tools_doc_import_both"]);
function doorWithholds(name: string): boolean {
  if (BESIDE_THE_DOCUMENT.has(name)) return false;
  const fam = familyOf(name);
  return (fam === "doc" || fam === "mutate") && actKindOf(name) === "write";
}

/** The registry's success test: a refusal or error comes back in parentheses. */
export const dispatchOk = (text: string) => !text.startsWith("(") && !text.includes('"isError":true');

function writeSurface(name: string): string | null {
  const kind = actKindOf(name, mcpTrustOf(name));
  if (kind !== "write") return null;
  const bound = boundSurfaceOf(name);
  if (bound && bound !== "mounted") return bound;
  if (name === "agent_tools_pack_create_headless" || familyOf(name) === "doc" || familyOf(name) === "mutate") return "doc";
  return null;
}

function toMediaBlocks(blocks: ReadonlyArray<{ mime: string; data: string }>): MediaBlock[] {
  return blocks.map((b) => ({ mediaType: b.mime, data: b.data }));
}

/** The local daemon's adapter: a small model on this machine. */
const LOCAL_DAEMON = "zanu-local";
const LOCAL_DAEMON_HOT_LIMIT = 20;

/**
 * The surfaces whose home families are hot. A small local model is never
 * handed a whole catalogue: past 20 tools it starts from the home families.
 */
function homeSurfacesOf(req: MenuRequest, tools: number): readonly string[] {
  const asked = req.homeFamilies?.length ? req.homeFamilies : req.surface ? [req.surface] : [];
  if (req.adapterId !== LOCAL_DAEMON || tools <= LOCAL_DAEMON_HOT_LIMIT || !asked.includes(ALL_HOT)) return asked;
  const homes = asked.filter((s) => s !== ALL_HOT);
  return homes.length ? homes : req.surface ? [req.surface] : [];
}

export function registryHost(): LoopToolHost {
  let context: MenuRequest["context"] = "interactive";
  let surface: string | null = null;
  return {
    menu(req: MenuRequest): LoopMenu {
      context = req.context;
      surface = req.surface ?? null;
      const door = req.context === "interactive" && req.binding && req.surface === "doc" && !req.forbidKinds.includes("write") ? lookupTool(WRITE_DOOR)?.def : undefined;
      const defs = [...toolDefsForContext(req.context, !!req.systemAgent, { toolGrants: req.grants ?? null, ...(req.suppressed ? { suppressed: req.suppressed } : {}) }), ...(door ? [door] : [])];
      const withVerify = req.visualVerify && !defs.some((d) => d.name === VERIFY_REPORT_TOOL) ? [...defs, VERIFY_REPORT_DEF] : defs;
      const menu = buildToolMenu(withVerify as never, {
        context: req.context,
        homeSurfaces: homeSurfacesOf(req, withVerify.length),
        extraHot: [...(req.visualVerify ? [VERIFY_REPORT_TOOL] : []), ...(door ? [WRITE_DOOR] : [])],
      });
      const coldMenu = menu.coldMenu();
      return {
        hot: () => menu.hotDefs() as ToolDecl[],
        coldMenu,
        ...(door ? { writeDoorInstructions: WRITE_DOOR_INSTRUCTIONS } : {}),
        all: () => withVerify,
        coldFamilyOf: (name) => (menu.isCold(name) ? familyOf(name) : null),
        load: (family) => {
          const r = menu.hydrate({ family });
          const writes = r.loaded.flatMap((f) =>
            withVerify
              .filter((d) => familyOf(d.name) === f && actKindOf(d.name) === "write")
              .map((d) => boundSurfaceOf(d.name))
              .filter((s): s is string => !!s && s !== "mounted"),
          );
          return { text: r.text, writesCanvas: writes[0] ?? null };
        },
        withheld: (name) => {
          if (req.memoryTurn && !MEMORY_FAMILIES.has(familyOf(name)))
            return `(tool "${name}" is withheld for this turn — the request is a remember/forget sentence, so only the memory tools run. Nothing was run.)`;
          if (door && doorWithholds(name))
            return `(tool "${name}" is withheld for this turn — changes to the document on screen go through ${WRITE_DOOR} (op append, insert_after or replace). Nothing was run.)`;
          return null;
        },
      };
    },
    validate(c: ToolCall, refusedBefore) {
      const def = lookupTool(c.name)?.def;
      if (!def || c.name.includes("__")) return { input: c.input };
      const input = (c.input && typeof c.input === "object" ? c.input : {}) as Record<string, unknown>;
      const v = validateToolInput(def, input);
      if (v.kind === "refuse") return refusedBefore.has(c.name) ? { input } : { refusal: v.message };
      if (v.kind === "fixed") console.info(`[validator] fixed ${c.name}: ${v.notes.join(", ")}`);
      return { input: v.input };
    },
    async dispatch(c: ToolCall, rt: LoopRuntime): Promise<DispatchAnswer> {
      const input = (c.input && typeof c.input === "object" ? c.input : {}) as Record<string, unknown>;
      const runtime: DispatchRuntime = {
        runId: rt.runId ?? undefined,
        modelSeesImages: rt.modelSeesImages,
        binding: rt.binding ? { pageId: rt.binding.pageId, kind: surface } : null,
        effects: rt.ledger,
        admission: rt.admission,
        callContext: rt.callContext,
        invokeAgent: rt.invokeAgent as DispatchRuntime["invokeAgent"],
        agentId: rt.agentId ?? null,
        toolGrants: rt.grants ?? null,
        projectRound: rt.projectRound,
        systemAgent: rt.systemAgent,
        forbidKinds: rt.forbidKinds,
        gate: (rt.gate as GateSettings | null | undefined) ?? null,
        signal: rt.signal,
        attachments: rt.attachments,
        verifyArtifactAim: rt.verifyArtifact ?? undefined,
        context,
      };
      const r = await dispatchTool(c.name, input, context, runtime);
      if (isSuspended(r)) return { text: resultText(r), ok: false, suspended: r.suspended };
      const text = resultText(r);
      const ok = dispatchOk(text);
      const kind = actKindOf(c.name, mcpTrustOf(c.name));
      const wroteTo = ok ? writeSurface(c.name) : null;
      return {
        text,
        ok,
        ...(isMedia(r) ? { mediaBlocks: toMediaBlocks(r.__media.blocks) } : {}),
        ...(kind ? { actKind: kind, acts: ok ? actCountOf(input) : 0 } : {}),
        ...(wroteTo ? { write: { surface: wroteTo, pageId: rt.binding?.pageId ?? null } } : {}),
      };
    },
    writes: (name) => actKindOf(name, mcpTrustOf(name)) !== null,
    isWrite: (name) => actKindOf(name, mcpTrustOf(name)) === "write",
  };
}
