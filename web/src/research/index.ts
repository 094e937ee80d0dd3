// Research projects: the canvases and the project object other features use.

import type { CanvasKind } from "../canvas/registry";

export const projectsCanvas: CanvasKind = { type: "projects", label: "Projects", load: () => import("./ProjectsCanvas") };
export const projectCanvas: CanvasKind = { type: "project", label: "Project", load: () => import("./ProjectsCanvas") };

/** Gives the document template tools the research templates' loader. */
export const researchTemplates = () => import("./templateSource").then((m) => m.researchTemplateSource());

/** Registers the agent tools over research projects. */
export const registerResearchTools = (register: (surface: string, table: () => import("../canvas/tools").ToolEntry[]) => unknown) =>
  Promise.all([import("./tools"), import("./services")]).then(([t, s]) => register("research", () => t.researchToolTable(s.appResearchServices, s.activeOutlineModel, s.outlineReview)));

export const loadTemplatePicker = () => import("./TemplatePicker");

/** One section written for the research-run driver (search, prompt, one hub call), loaded on first use. */
export const researchWriter: import("../agent/researchDriver").SectionWriter = async (o) => {
  const [{ researchSectionWriter }, { appResearchServices }] = await Promise.all([import("./writer"), import("./services")]);
  return researchSectionWriter(appResearchServices)(o);
};
