// The research templates as the document template tools read them: the same
// loader, so an agent's "apply template" and a new project agree.

import * as P from "../commands/projects";
import { isShell } from "../core/shell";
import type { Template, TemplateSource } from "../doc/tools/env";
import { BUILTIN_TEMPLATES } from "./builtins";
import { loadTemplate, type ResearchTemplate, type TemplateStore } from "./template";

export function asDocTemplate(id: string, t: ResearchTemplate): Template {
  return {
    id,
    name: t.name,
    description: t.description ?? "",
    sections: [...t.sections]
      .sort((a, b) => a.order - b.order)
      .map((s) => ({
        id: s.id,
        title: s.title,
        order: s.order,
        required: s.required,
        mustCover: s.mustCover ?? [],
        ...(s.description !== undefined ? { description: s.description } : {}),
        ...(s.rubric?.minWords !== undefined ? { rubric: { minWords: s.rubric.minWords } } : {}),
        auto: s.auto,
      })),
  };
}

/** User templates live under the projects root, which only the desktop app has. */
async function userStore(): Promise<TemplateStore | null> {
  if (!isShell()) return null;
  const root = await P.projectProjectsRoot();
  return { readUser: (name) => P.projectTemplateRead(root, name), listUser: () => P.projectTemplateList(root) };
}

export function researchTemplateSource(): TemplateSource {
  return {
    builtins: async () => Object.entries(BUILTIN_TEMPLATES).map(([id, yaml]) => ({ id, yaml })),
    load: async (id) => {
      const loaded = await loadTemplate(id, id.startsWith("user/") ? await userStore() : null);
      return asDocTemplate(loaded.template.id, loaded.template);
    },
  };
}
