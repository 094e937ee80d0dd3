// The app's research services: the hub's text model and the research search
// provider. Tests hand a project their own.

import { buildAdapter, getActiveAdapter } from "../ai/active";
import { researchSearchProvider } from "../ai/search";
import { oneAnswerOf } from "../ai/textModel";
import { toast } from "../core/toast";
import { ensureGlobalPack, navigateTo } from "../store/workspaceStore";
import { create } from "zustand";
import { MODEL_TABLES } from "../ai/models";
import type { ModelAdapter } from "../ai/types";
import type { Pricing } from "./round";
import type { DocProject, ResearchServices } from "./project";

export const appResearchServices: ResearchServices = {
  hubText: () => {
    const a = buildAdapter("zanu");
    return a ? oneAnswerOf(a) : null;
  },
  hubModel: () => buildAdapter("zanu"),
  price: modelPricing,
  search: (query, limit) => researchSearchProvider().search(query, { limit }),
  now: () => Date.now(),
  log: (m) => console.warn(m),
  capture: (id, html) => import("../artifacts/capture").then((m) => m.captureArtifactPng({ artifactId: id, html, origin: "user" })),
};

/**
 * What the model's tokens cost: the price its provider lists for it, else the
 * built-in tables' price of the model it runs (a hub lists the underlying
 * model beside its connector, e.g. "bedrock-claude/claude-sonnet-4").
 */
async function modelPricing(a: ModelAdapter): Promise<Pricing | null> {
  const rows = await a.listModels().catch(() => []);
  const wanted = a.model ?? a.name.replace(/^.*— /, "");
  const row = rows.find((r) => r.id === wanted) ?? rows.find((r) => r.id.startsWith(`${wanted}/`)) ?? (rows.length === 1 ? rows[0] : undefined);
  if (row?.pricing?.input !== undefined || row?.pricing?.output !== undefined) return row.pricing ?? null;
  const model = (row?.id ?? wanted).split("/").pop() ?? "";
  if (!model) return null;
  const known = Object.values(MODEL_TABLES).flat();
  const hit = known.find((r) => r.id === model) ?? known.find((r) => r.id.startsWith(`${model}-`));
  return hit?.pricing ?? null;
}

const RECENT_KEY = "halm:recent-projects";

/** The last 20 projects opened, newest first. */
export function recentProjects(): string[] {
  try {
    const v = JSON.parse(localStorage.getItem(RECENT_KEY) ?? "[]") as unknown;
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string").slice(0, 20) : [];
  } catch {
    return [];
  }
}

export function noteRecentProject(folder: string): void {
  const next = [folder, ...recentProjects().filter((f) => f !== folder)].slice(0, 20);
  try {
    localStorage.setItem(RECENT_KEY, JSON.stringify(next));
  } catch {
    // storage full or off: the list is a convenience
  }
}

/** Drops a project from the recent ones (it was deleted). */
export function forgetRecentProject(folder: string): void {
  try {
    localStorage.setItem(RECENT_KEY, JSON.stringify(recentProjects().filter((f) => f !== folder)));
  } catch {
    // storage off: the list is a convenience
  }
}

/** A project the projects canvas should show next (an approved outline's); the canvas takes it. */
export const useProjectToOpen = create<{ folder: string | null }>(() => ({ folder: null }));

// Projects a run is working in, by folder: the page shows the same object, so
// it sees the run's progress as it comes.
const liveProjects = new Map<string, DocProject>();

/** The project object a run holds for that folder, if one does. */
export const liveProject = (folder: string): DocProject | null => liveProjects.get(folder) ?? null;

/** Records the project among the recent ones and shows it on the projects canvas. */
function openProjectPage(p: DocProject): void {
  liveProjects.set(p.folder, p);
  noteRecentProject(p.folder);
  useProjectToOpen.setState({ folder: p.folder });
  navigateTo(ensureGlobalPack("projects", "Projects"));
}

/** How an outline under review reaches the user: the built project opens, a failed revision is an important notice. */
export const outlineReview = { opened: openProjectPage, notify: (text: string) => toast(text, 7000, { important: true }) };

/** The active text model as the outline author uses it (the finish reason tells a cut-off answer). */
export function activeOutlineModel(): import("./outline").OutlineModel | null {
  const a = getActiveAdapter();
  if (!a) return null;
  return {
    async complete(req) {
      let text = "";
      const it = a.complete([{ role: "user", content: req.user }], { system: req.system, maxTokens: req.maxTokens });
      for (;;) {
        const step = await it.next();
        if (step.done) return { text, ...(step.value ? { stop: String(step.value) } : {}) };
        text += step.value;
      }
    },
  };
}
