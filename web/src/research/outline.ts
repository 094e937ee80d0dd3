// Outline proposals: the model drafts a template from what the user wants,
// one repair round fixes a schema failure, and only the user's approval
// creates anything (a saved template, the project, its research sweep).

import * as P from "../commands/projects";
import { BUILTIN_TEMPLATES } from "./builtins";
import { slugOf } from "./model";
import { DocProject, type ResearchServices } from "./project";
import { PROPOSAL_LIFETIME_MS, withNumberedName } from "./replies";
import { stripFences } from "./judge";
import { parseTemplate, serializeTemplate, type ResearchTemplate } from "./template";

export interface OutlineModel {
  /** One completion; `stop` "length" means the answer was cut off. */
  complete(req: { system: string; user: string; maxTokens: number }): Promise<{ text: string; stop?: string }>;
}

const AUTHOR_SYSTEM = [
  "You write research templates as YAML only — no code fences, no commentary.",
  "Required keys: id, version (1), name, description, output {format: doc}, sections, done_state {rollup: all_required}.",
  "Each section: id (a stable kebab-case slug), title, order (starting at 1, no gaps), required, description, must_cover [items], depends_on [ids of sections in this template only], rubric {min_words, must_include_numbers, min_citations}.",
  "Write 5 to 12 sections, with a rubric that fits this deliverable.",
].join("\n");

export interface Proposal {
  intent: string;
  yaml: string;
  template: ResearchTemplate;
  expiresAt: number;
}

const fail = (m: string) => new Error(m);

async function parseOrRepair(model: OutlineModel, answer: string): Promise<{ yaml: string; template: ResearchTemplate }> {
  const yaml = stripFences(answer);
  if (!yaml) throw fail("the model returned nothing");
  try {
    return { yaml, template: parseTemplate(yaml) };
  } catch (first) {
    const message = first instanceof Error ? first.message : String(first);
    const repair = [
      "Your previous YAML failed schema validation. Fix it and return the",
      "corrected YAML only.",
      "",
      "Validation errors:",
      message.slice(0, 1200),
      "",
      "Your previous YAML:",
      yaml,
    ].join("\n");
    const again = stripFences((await model.complete({ system: AUTHOR_SYSTEM, user: repair, maxTokens: 8000 })).text);
    if (!again) throw first;
    try {
      return { yaml: again, template: parseTemplate(again) };
    } catch {
      throw first;
    }
  }
}

/** Drafts an outline for the intent; creates nothing. */
export async function draftOutline(intent: string, model: OutlineModel | null, now: number): Promise<Proposal> {
  if (!intent.trim()) throw fail("Say what the project should produce.");
  if (!model) throw fail("No AI model configured (Settings → AI Models)");
  const user = [
    `What the user wants: ${intent.trim()}`,
    "",
    "Derive the sections from that, and choose a short, specific name and id.",
    "This built-in template shows the shape only — not the content:",
    "",
    BUILTIN_TEMPLATES["ic-memo"],
  ].join("\n");
  const first = await model.complete({ system: AUTHOR_SYSTEM, user, maxTokens: 8000 });
  if (first.stop === "length") throw fail("the model ran out of room before finishing the outline — try a shorter description, or fewer sections");
  const { yaml, template } = await parseOrRepair(model, first.text);
  return { intent: intent.trim(), yaml, template, expiresAt: now + PROPOSAL_LIFETIME_MS };
}

/** Revises a standing outline by the user's instruction. */
export async function reviseOutline(p: Proposal, instruction: string, model: OutlineModel, now: number): Promise<Proposal> {
  const user = [`What the user wants: ${p.intent}`, "", "The current outline:", p.yaml, "", "Revise it per this instruction, and return the FULL corrected YAML only:", instruction].join("\n");
  const answer = await model.complete({ system: AUTHOR_SYSTEM, user, maxTokens: 8000 });
  if (answer.stop === "length") throw fail("the model ran out of room before finishing the outline — try a shorter description, or fewer sections");
  const { yaml, template } = await parseOrRepair(model, answer.text);
  return { ...p, yaml, template, expiresAt: now + PROPOSAL_LIFETIME_MS };
}

export function proposalAnswer(p: Proposal): string {
  const n = p.template.sections.length;
  return `Proposed “${p.template.name}” — ${n} section${n === 1 ? "" : "s"} — and put it on screen for the user to review. STOP HERE: the user’s reply (approve / discard / edits) decides what happens next; do not create documents, folders or templates yourself.`;
}

/**
 * The user approved: the outline is saved as "proposed-<slug>", the project made
 * from it in the projects root (numbered on collisions), then researched.
 */
export async function approveOutline(
  p: Proposal,
  services: ResearchServices,
  o: { now: number; signal?: AbortSignal; onProgress?: (line: string) => void; onCreated?: (project: DocProject) => void },
): Promise<{ project: DocProject; summary: string; reply: string }> {
  if (o.now > p.expiresAt) throw fail("this proposal is no longer standing — it was approved or discarded already");
  const template = parseTemplate(serializeTemplate(p.template));
  const yaml = serializeTemplate(template);
  const root = await P.projectProjectsRoot();
  const saved = await withNumberedName(`proposed-${slugOf(template.name, 48, "custom-template")}`, (name) => P.projectTemplateSave(root, name, yaml));
  const store = { readUser: (n: string) => P.projectTemplateRead(root, n), listUser: () => P.projectTemplateList(root) };
  const made = await withNumberedName(`${root}/${slugOf(template.name, 48, "project")}`, async (folder) => {
    if (await P.projectDirExists(folder)) throw new Error(`${folder} already exists`);
    return DocProject.create(folder, `user/${saved.name}`, { brief: p.intent }, store, services);
  });
  o.onCreated?.(made.value);
  const summary = await made.value.runSweep({ ...(o.signal ? { signal: o.signal } : {}), ...(o.onProgress ? { onProgress: o.onProgress } : {}) });
  return {
    project: made.value,
    summary,
    reply: `**${template.name}** is built: ${summary}. The document is open on the project canvas; export lives on its Export button.`,
  };
}

// ---- re-plans of a project's outline

export interface OutlineDiff {
  added: string[];
  removed: string[];
  changed: string[];
  reordered: boolean;
}

export function outlineDiff(base: ResearchTemplate, next: ResearchTemplate): OutlineDiff {
  const before = new Map(base.sections.map((s) => [s.id, s]));
  const after = new Map(next.sections.map((s) => [s.id, s]));
  const added = next.sections.filter((s) => !before.has(s.id)).map((s) => s.id);
  const removed = base.sections.filter((s) => !after.has(s.id)).map((s) => s.id);
  const changed = next.sections
    .filter((s) => before.has(s.id))
    .filter((s) => {
      const b = before.get(s.id)!;
      return JSON.stringify({ ...b, order: 0 }) !== JSON.stringify({ ...s, order: 0 });
    })
    .map((s) => s.id);
  const order = (t: ResearchTemplate, keep: (id: string) => boolean) => [...t.sections].sort((a, b) => a.order - b.order).map((s) => s.id).filter(keep);
  const reordered = order(base, (id) => after.has(id)).join() !== order(next, (id) => before.has(id)).join();
  return { added, removed, changed, reordered };
}

export const isUnchanged = (d: OutlineDiff) => !d.added.length && !d.removed.length && !d.changed.length && !d.reordered;

export interface ReplanProposal {
  baseYaml: string;
  yaml: string;
  template: ResearchTemplate;
  diff: OutlineDiff;
  /** Surviving sections the user chose to research again (changed ones by default). */
  reResearch: string[];
}

/** A new outline against the current one: the next version, its difference, changed sections re-researched by default. */
function replanOf(baseYaml: string, base: ResearchTemplate, template: ResearchTemplate, unchanged: string): ReplanProposal {
  const next = { ...template, id: base.id, version: base.version + 1 };
  const diff = outlineDiff(base, next);
  if (isUnchanged(diff)) throw fail(unchanged);
  return { baseYaml, yaml: serializeTemplate(next), template: next, diff, reResearch: diff.changed };
}

async function modelReplan(baseYaml: string, instruction: string[], model: OutlineModel): Promise<ReplanProposal> {
  const base = parseTemplate(baseYaml);
  const user = ["The current outline:", baseYaml, "", ...instruction, "Return the FULL YAML only."].join("\n");
  const answer = await model.complete({ system: AUTHOR_SYSTEM, user, maxTokens: 8000 });
  if (answer.stop === "length") throw fail("the model ran out of room before finishing the outline — try a shorter description, or fewer sections");
  const { template } = await parseOrRepair(model, answer.text);
  return replanOf(baseYaml, base, template, "the outline came back unchanged — say what should differ");
}

/** Asks the model to restructure the outline for a new template brief; creates nothing. */
export function proposeReplanFromBrief(baseYaml: string, templateBrief: string, model: OutlineModel): Promise<ReplanProposal> {
  return modelReplan(
    baseYaml,
    [
      `The reusable format + structure this deliverable must follow is now: ${templateBrief.trim()}`,
      "Restructure the outline to match it — sections, their intent, the bar each is held to. Keep the ids of sections that survive.",
    ],
    model,
  );
}

/** Asks the model to revise the outline by an instruction; creates nothing. */
export async function proposeReplanFromInstruction(baseYaml: string, instruction: string, model: OutlineModel): Promise<ReplanProposal> {
  if (!instruction.trim()) throw fail("Say what should change in the outline.");
  return modelReplan(baseYaml, ["Revise it per this instruction. Keep the ids of sections that survive.", instruction.trim()], model);
}

/** An outline edited by hand (or by an agent) as YAML, checked against the schema; creates nothing. */
export function proposeReplanFromYaml(baseYaml: string, editedYaml: string): ReplanProposal {
  const base = parseTemplate(baseYaml);
  return replanOf(baseYaml, base, parseTemplate(stripFences(editedYaml)), "nothing changed in the outline");
}

/** Refuses a proposal made against an outline that has changed since. */
export function assertReplanStands(p: ReplanProposal, currentYaml: string): void {
  if (currentYaml !== p.baseYaml) throw fail("the outline changed since this proposal was made — propose it again against the current outline");
}
