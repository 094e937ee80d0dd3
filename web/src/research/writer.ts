// The research writer the research-run driver calls for one section of a
// page: search, prompt and one model call, in the driver's depth profile.

import type { SectionWriter } from "../agent/researchDriver";
import { slugOf } from "./model";
import type { ResearchServices } from "./project";
import { PROFILES, researchPrompt, researchSystem, searchQuery } from "./prompt";

export function researchSectionWriter(services: ResearchServices, o: { projectName?: string; subject?: string } = {}): SectionWriter {
  return async ({ section, profile, signal, onDispatched }) => {
    const hub = services.hubText();
    if (!hub) throw new Error("Research requires the Zanu Hub provider.");
    const limit = profile.searchLimit ?? PROFILES.shallow.searchLimit;
    const tsec = { id: slugOf(section, 64, "section"), title: section, order: 0, required: true, auto: false };
    const query = searchQuery({ projectName: o.projectName ?? "", section: tsec, subjectGist: o.subject ?? "" });
    const results = (await services.search(query, limit).catch(() => [])).slice(0, limit);
    if (signal.aborted) throw new DOMException("cancelled", "AbortError");
    onDispatched();
    const text = (
      await hub.complete({
        system: researchSystem(results.length),
        user: researchPrompt({ section: tsec, templateName: "research", projectName: o.projectName ?? "", subject: o.subject ?? "", context: "", results }),
        maxTokens: 4096,
        signal,
      })
    ).trim();
    if (!text) throw new Error("the research round produced no section text (stopped: empty answer)");
    return { markdown: text, sources: results.map((r) => ({ url: r.url, title: r.title })) };
  };
}
