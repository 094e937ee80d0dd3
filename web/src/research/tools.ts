// The agent tools over research projects. A project is named by its folder or
// by its folder name under the projects root; nothing outside the root opens
// by name.

import type { ToolEntry } from "../canvas/tools";
import * as P from "../commands/projects";
import { DocProject, type ResearchServices } from "./project";
import { patchSection, sectionContent, splitSource } from "./source";

type Def = ToolEntry["def"];
const str = { type: "string" };
const schema = (properties: Def["inputSchema"]["properties"], required: string[] = []): Def["inputSchema"] => ({ type: "object", properties, required });
const entry = (name: string, description: string, s: Def["inputSchema"], run: (i: Record<string, unknown>) => Promise<string>): ToolEntry => ({
  def: { name, description, inputSchema: s },
  dispatch: async (input) => {
    try {
      return await run(input);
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

async function projectFolder(name: string): Promise<string> {
  const root = await P.projectProjectsRoot();
  const found = await P.projectScanRoot(root);
  const hit = found.find((f) => f === name) ?? found.find((f) => (f.split("/").pop() ?? "").toLowerCase() === name.toLowerCase());
  if (!hit) throw new Error(`no project "${name}" under ${root} (project_list names them)`);
  return hit;
}

export function researchToolTable(services: ResearchServices): ToolEntry[] {
  const open = async (i: Record<string, unknown>) => DocProject.open(await projectFolder(text(i.project, "project")), services);
  return [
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
    entry("project_export", "Exports a project (md, html, docx, pdf or latex; default md) into its outputs folder.", schema({ project: str, format: { type: "string", enum: ["md", "html", "docx", "pdf", "latex"] } }, ["project"]), async (i) => {
      const p = await open(i);
      const format = typeof i.format === "string" && i.format ? i.format : "md";
      if (!["md", "html", "docx", "pdf", "latex"].includes(format)) throw new Error(`unsupported export format: ${format}`);
      const r = await p.export(format, { fromOutside: true });
      return `Exported ${r.outputPath} (${r.bytes} bytes, ${r.verification}).${r.note ? ` ${r.note}` : ""}`;
    }),
    entry("project_edit", "Replaces one section's text (Markdown under its heading) and commits the edit.", schema({ project: str, section: str, markdown: str }, ["project", "section", "markdown"]), async (i) => {
      const p = await open(i);
      const id = text(i.section, "section");
      const s = p.sections().find((x) => x.id === id);
      if (!s) throw new Error(`section not in template: ${id}`);
      const body = String(i.markdown ?? "").replace(/^## .*\n+/, "");
      const changed = await p.writeSourceEdited(patchSection(await p.readSource(), id, `## ${s.title}\n\n${body}`), { origin: "agent", detail: s.title });
      p.close();
      return changed.length ? `Edited ${s.title}; it is checked again shortly.` : "Nothing changed.";
    }),
    entry("project_set", "Turns a section on or off for research and the roll-up.", schema({ project: str, section: str, disabled: { type: "boolean" } }, ["project", "section", "disabled"]), async (i) => {
      const p = await open(i);
      const id = text(i.section, "section");
      if (!p.sections().some((s) => s.id === id)) throw new Error(`section not in template: ${id}`);
      await p.setDisabled(id, i.disabled === true);
      return `${id} is ${i.disabled === true ? "off" : "on"}.`;
    }),
  ];
}
