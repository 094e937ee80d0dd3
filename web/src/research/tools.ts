// The agent tools over research projects. A project is named by its folder or
// by its folder name under the projects root; nothing outside the root opens
// by name.

import { offerReply, replySurfaceOf } from "../agent/replyHolds";
import type { ToolEntry } from "../canvas/tools";
import * as P from "../commands/projects";
import { draftOutline, proposalAnswer, proposeReplanFromInstruction, proposeReplanFromYaml, type OutlineModel, type Proposal } from "./outline";
import { outlineHolder, type OutlineHoldDeps } from "./proposalHold";
import { isDisabled } from "./model";
import { DocProject, type ResearchServices } from "./project";
import { standReplan, type StandingReplan } from "./replans";
import { sectionContent, splitSource } from "./source";
import { parseTemplate } from "./template";
import { useWorkspaceStore } from "../store/workspaceStore";

type Def = ToolEntry["def"];
const str = { type: "string" };
const schema = (properties: Def["inputSchema"]["properties"], required: string[] = []): Def["inputSchema"] => ({ type: "object", properties, required });
const entry = (name: string, description: string, s: Def["inputSchema"], run: (i: Record<string, unknown>, rt: Parameters<ToolEntry["dispatch"]>[1]) => Promise<string>): ToolEntry => ({
  def: { name, description, inputSchema: s },
  dispatch: async (input, rt) => {
    try {
      return await run(input, rt);
    } catch (e) {
      return `Error: ${e instanceof Error ? e.message : String(e)}`;
    }
  },
});
const text = (v: unknown, name: string) => {
  if (typeof v !== "string" || v.trim() === "") throw new Error(`${name} is required`);
  return v.trim();
};

const running = new Map<string, AbortController>();

/** The projects canvas is one page of the workspace, under this id. */
const PROJECTS_PAGE = "g-projects";

/** A project by its folder name, its folder, or any path inside it; only projects under the root answer. */
async function projectFolder(name: string): Promise<string> {
  const root = await P.projectProjectsRoot();
  const found = await P.projectScanRoot(root);
  const holder = name.includes("/") ? await DocProject.findRoot(name).catch(() => null) : null;
  const hit = found.find((f) => f === name || f === holder) ?? found.find((f) => (f.split("/").pop() ?? "").toLowerCase() === name.toLowerCase());
  if (!hit) throw new Error(`no project "${name}" under ${root} (project_list names them)`);
  return hit;
}

/** How a standing re-plan reads to the agent: what it changes, and that the user decides. */
export function replanAnswer(name: string, r: StandingReplan): string {
  const parts = [
    r.diff.added.length ? `+${r.diff.added.join(", +")}` : "",
    r.diff.removed.length ? `−${r.diff.removed.join(", −")}` : "",
    r.diff.changed.length ? `changed ${r.diff.changed.join(", ")}` : "",
    r.diff.reordered ? "reordered" : "",
    r.reResearch.length ? `re-research ${r.reResearch.join(", ")}` : "",
  ].filter(Boolean);
  return `Proposed a re-planned outline for “${name}” (${parts.join("; ")}) and put it on the project page for the user to review. STOP HERE: the user approves or discards it there; do not apply it yourself.`;
}

export const NO_REPLY_SURFACE =
  "A project outline needs the user’s review, and this run has no reply surface to show it on. Ask the user to create the project from the prompt bar.";
export const OFF_SCREEN = "This run is no longer on screen, so the outline review cannot be shown.";
export const MOVED_ON = "The outline was drafted but this run’s frame has moved on, so the review cannot be shown. Nothing was created.";

export function researchToolTable(
  services: ResearchServices,
  outlineModel: () => OutlineModel | null = () => null,
  review: Pick<OutlineHoldDeps, "opened" | "notify"> = { opened: () => undefined, notify: () => undefined },
): ToolEntry[] {
  const open = async (i: Record<string, unknown>) => DocProject.open(await projectFolder(text(i.project, "project")), services);
  return [
    {
      def: {
        name: "project_create",
        description:
          "Proposes a new research project's outline from what the user wants it to produce, and shows it to the user, who approves, revises or discards it. Creates nothing itself.",
        inputSchema: schema({ intent: { type: "string", description: "What the project should produce, in the user's words." } }, ["intent"]),
      },
      dispatch: async (i, rt) => {
        const intent = typeof i.intent === "string" ? i.intent.trim() : "";
        if (!intent) return "Say what the project should produce.";
        const where = replySurfaceOf(rt.runId);
        if (where === "no-surface") return NO_REPLY_SURFACE;
        if (where === "off-screen") return OFF_SCREEN;
        let proposal: Proposal;
        try {
          proposal = await draftOutline(intent, outlineModel(), services.now());
        } catch (e) {
          return `Could not draft an outline: ${e instanceof Error ? e.message : String(e)}`;
        }
        if (offerReply(rt.runId, outlineHolder(proposal, { ...review, model: outlineModel, services })) !== "shown") return MOVED_ON;
        return proposalAnswer(proposal);
      },
    },
    entry("project_list", "Lists the research projects under the projects root.", schema({}), async () => {
      const root = await P.projectProjectsRoot();
      return JSON.stringify((await P.projectScanRoot(root)).map((f) => ({ project: f.split("/").pop(), folder: f })));
    }),
    entry("project_read", "Reads a project: its sections with their status, or one section's text.", schema({ project: str, section: str }, ["project"]), async (i) => {
      const p = await open(i);
      if (typeof i.section === "string" && i.section) {
        const c = sectionContent(await p.readSource(), i.section);
        if (c === null) throw new Error(`no section "${i.section}" in ${p.name}`);
        return c;
      }
      return JSON.stringify({ name: p.name, rollup: p.rollup(), sections: p.sections().map((s) => ({ id: s.id, title: s.title, status: p.sectionState(s.id).status })) });
    }),
    entry("project_search", "Finds text in a project's document; answers the matching lines with their sections.", schema({ project: str, query: str }, ["project", "query"]), async (i) => {
      const p = await open(i);
      const q = text(i.query, "query").toLowerCase();
      const hits: Array<{ section: string | null; line: string }> = [];
      for (const part of splitSource(await p.readSource()))
        for (const line of part.content.split("\n")) if (line.toLowerCase().includes(q) && hits.length < 30) hits.push({ section: part.id, line: line.slice(0, 300) });
      return JSON.stringify(hits);
    }),
    entry("project_research", "Researches one section of a project with the hub model and live search.", schema({ project: str, section: str, prompt: str }, ["project", "section"]), async (i) => {
      const p = await open(i);
      const ac = new AbortController();
      running.set(p.folder, ac);
      try {
        await p.runResearch(text(i.section, "section"), { signal: ac.signal, ...(typeof i.prompt === "string" && i.prompt ? { prompt: i.prompt } : {}) });
      } finally {
        running.delete(p.folder);
      }
      return `Researched ${i.section}: ${p.sectionState(String(i.section)).status}.`;
    }),
    entry("project_cancel", "Cancels a project's research in progress.", schema({ project: str }, ["project"]), async (i) => {
      const folder = await projectFolder(text(i.project, "project"));
      const ac = running.get(folder);
      if (!ac) return "Nothing is researching in that project.";
      ac.abort();
      return "Cancelled.";
    }),
    entry("project_export", "Exports a project (md, html, docx, pdf or latex; default md) into its outputs folder.", schema({ project: str, format: { type: "string", enum: ["md", "html", "docx", "pdf", "latex"] } }, ["project"]), async (i, rt) => {
      const p = await open(i);
      const format = typeof i.format === "string" && i.format ? i.format : "md";
      if (!["md", "html", "docx", "pdf", "latex"].includes(format)) throw new Error(`unsupported export format: ${format}`);
      // noted on the projects page's trail when that page is in the workspace
      const page = useWorkspaceStore.getState().packs[PROJECTS_PAGE] ? { pageId: PROJECTS_PAGE } : {};
      const r = await p.export(format, { fromOutside: true, ...page, ...(rt?.runId ? { runId: rt.runId } : {}) });
      return `Exported ${r.outputPath} (${r.bytes} bytes, ${r.verification}).${r.note ? ` ${r.note}` : ""}`;
    }),
    entry("project_edit", "Replaces one section's text (Markdown under its heading) and commits the edit.", schema({ project: str, section: str, markdown: str }, ["project", "section", "markdown"]), async (i) => {
      const p = await open(i);
      const id = text(i.section, "section");
      const s = p.sections().find((x) => x.id === id);
      if (!s) throw new Error(`section not in template: ${id}`);
      // the project stays open: its quiet-spell check of the edited section is still to come
      const changed = await p.editSection(id, String(i.markdown ?? ""), { origin: "agent" });
      return changed.length ? `Edited ${s.title}; it is checked again shortly.` : "Nothing changed.";
    }),
    entry(
      "project_outline_edit",
      "Proposes a project's outline edited as template YAML (the whole template); the user approves it on the project page.",
      schema({ project: str, yaml: { type: "string", description: "The whole template YAML, edited." } }, ["project", "yaml"]),
      async (i) => {
        const p = await open(i);
        const r = { ...proposeReplanFromYaml(await P.projectReadTemplate(p.folder), text(i.yaml, "yaml")), reason: "outline edited by an agent" };
        standReplan(p.folder, r);
        return replanAnswer(p.name, r);
      },
    ),
    entry(
      "project_replan",
      "Proposes a re-planned outline for a project from an instruction, or (rerun) researching every section again; the user approves it on the project page.",
      schema({ project: str, instruction: str, rerun: { type: "boolean", description: "Propose researching every drafted or ready section again, outline unchanged." } }, ["project"]),
      async (i) => {
        const p = await open(i);
        const base = await P.projectReadTemplate(p.folder);
        let r: StandingReplan;
        if (i.rerun === true) {
          const again = p.sections().filter((s) => p.sectionState(s.id).status !== "pending" && !isDisabled(p.sectionState(s.id))).map((s) => s.id);
          if (again.length === 0) throw new Error("nothing has been researched yet — there is nothing to run again");
          const template = parseTemplate(base);
          r = { baseYaml: base, yaml: base, template, diff: { added: [], removed: [], changed: [], reordered: false }, reResearch: again, reason: "research every section again" };
        } else {
          const model = outlineModel();
          if (!model) throw new Error("No AI model configured (Settings → AI Models)");
          const instruction = text(i.instruction, "instruction");
          r = { ...(await proposeReplanFromInstruction(base, instruction, model)), reason: instruction.replace(/\s+/g, " ").slice(0, 120) };
        }
        standReplan(p.folder, r);
        return replanAnswer(p.name, r);
      },
    ),
    entry(
      "project_artifact_write",
      "Writes a live piece (a self-contained HTML chart, table or diagram) into a project's artifacts and embeds it at the end of one section.",
      schema({ project: str, section: str, title: str, html: str }, ["project", "section", "title", "html"]),
      async (i) => {
        const p = await open(i);
        const id = text(i.section, "section");
        if (!p.sections().some((s) => s.id === id)) throw new Error(`section not in template: ${id}`);
        if (typeof i.html !== "string" || !i.html.trim()) throw new Error("html is required");
        const file = await p.addPiece(id, text(i.title, "title"), i.html);
        return `Wrote ${file} and embedded it in ${id}.`;
      },
    ),
    entry("project_set", "Turns a section on or off for research and the roll-up.", schema({ project: str, section: str, disabled: { type: "boolean" } }, ["project", "section", "disabled"]), async (i) => {
      const p = await open(i);
      const id = text(i.section, "section");
      if (!p.sections().some((s) => s.id === id)) throw new Error(`section not in template: ${id}`);
      await p.setDisabled(id, i.disabled === true);
      return `${id} is ${i.disabled === true ? "off" : "on"}.`;
    }),
  ];
}
