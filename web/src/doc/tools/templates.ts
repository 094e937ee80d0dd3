// Document templates for agents: listing and describing them, imposing one's
// headings on the open document (a scaffold for an empty page, or only the
// missing sections), and checking a document against one.

import { load as loadYaml } from "js-yaml";
import type { ToolEntry } from "../../canvas/tools";
import { isDocument, textOf, type DocJson } from "../format";
import { markdownBlocks } from "../markdown";
import { writeDocPage } from "../ops";
import { answerOutcome, mirrorIntoEditor, openSectionText } from "./canvas";
import { arg, entry, json, pageById, str } from "./common";
import { docToolEnv, type DocToolRuntime, type Template, type TemplateSection, type TemplateSource } from "./env";

const blocksOf = (content: unknown): DocJson[] => (isDocument(content) ? ((content as DocJson).content ?? []) : []);
const unquote = (s: string) => s.trim().replace(/^(["'])(.*)\1$/, "$2");
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** The full id a template is loaded by: a bare id is a built-in one. */
export const templateId = (id: string) => (id.includes("/") ? id : `builtin/${id}`);

/** A template from its YAML text (the safe schema: no tags that build objects or run code). */
export function templateFromYaml(id: string, text: string): Template {
  const v = loadYaml(text) as Record<string, unknown> | null;
  if (!v || typeof v !== "object") throw new Error("the template is not a YAML mapping");
  const list = Array.isArray(v.sections) ? (v.sections as Array<Record<string, unknown>>) : [];
  const sections: TemplateSection[] = list.map((s, i) => ({
    id: String(s.id ?? `s${i + 1}`),
    title: String(s.title ?? s.id ?? ""),
    order: Number.isFinite(Number(s.order)) ? Number(s.order) : i + 1,
    required: s.required === true,
    mustCover: Array.isArray(s.mustCover) ? s.mustCover.map(String) : [],
    ...(typeof s.description === "string" ? { description: s.description } : {}),
    ...(s.rubric && typeof s.rubric === "object" && Number.isFinite(Number((s.rubric as { minWords?: unknown }).minWords))
      ? { rubric: { minWords: Number((s.rubric as { minWords?: unknown }).minWords) } }
      : {}),
    auto: s.auto === true,
  }));
  return { id, name: typeof v.name === "string" ? v.name : id, description: typeof v.description === "string" ? v.description : "", sections };
}

/** A loader over YAML texts by id ("builtin/<id>" for the built-in ones). */
export function yamlTemplateSource(files: Record<string, string>): TemplateSource {
  return {
    builtins: async () =>
      Object.entries(files)
        .filter(([id]) => id.startsWith("builtin/"))
        .map(([id, yaml]) => ({ id: id.slice("builtin/".length), yaml })),
    load: async (id) => {
      const text = files[id];
      if (text === undefined) throw new Error("no such template");
      return templateFromYaml(id.replace(/^builtin\//, ""), text);
    },
  };
}

export async function listTemplates(): Promise<{ templates: Array<{ id: string; name: string; description: string }> }> {
  const all = await docToolEnv().templates.builtins();
  const templates = all.map(({ id, yaml }) => {
    // Only the two header lines are read: the list never parses a whole template.
    const name = /^name:(.*)$/m.exec(yaml)?.[1];
    const description = /^description:(.*)$/m.exec(yaml)?.[1];
    return { id, name: name !== undefined && unquote(name) ? unquote(name) : id, description: description !== undefined ? unquote(description) : "" };
  });
  templates.sort((a, b) => a.name.localeCompare(b.name));
  return { templates };
}

async function loadTemplate(input: Record<string, unknown>): Promise<Template | { error: string }> {
  const id = arg(input, "template");
  try {
    return await docToolEnv().templates.load(templateId(id));
  } catch (e) {
    return { error: `unknown template "${id}": ${errorText(e)}` };
  }
}

const ordered = (t: Template) => t.sections.slice().sort((a, b) => a.order - b.order);

export async function describeTemplate(input: Record<string, unknown>): Promise<Record<string, unknown>> {
  const t = await loadTemplate(input);
  if ("error" in t) return t;
  return { id: t.id, name: t.name, sections: ordered(t).map((s) => ({ id: s.id, title: s.title, required: s.required, mustCover: s.mustCover })) };
}

const coverLine = (s: TemplateSection) => (s.mustCover.length ? `_Cover: ${s.mustCover.join("; ")}_` : "_…_");

/** Every top-level heading of the document, trimmed and lower-cased. */
const headingSet = (content: unknown) => new Set(blocksOf(content).filter((b) => b.type === "heading").map((b) => textOf(b).trim().toLowerCase()));

function openDoc(tool: string): { pageId: string; title: string; content: DocJson } | { error: string } {
  const a = docToolEnv().active();
  if (!a || a.kind !== "doc") return { error: `${tool} needs a document canvas (current canvas is "${a?.kind ?? "none"}")` };
  a.handle.flushEditor?.();
  const page = pageById(a.pageId);
  if (!page) return { error: `${tool} needs a document canvas (current canvas is "${a.kind}")` };
  const content = isDocument(page.content) ? (page.content as DocJson) : { type: "doc", content: [{ type: "paragraph" }] };
  return { pageId: a.pageId, title: page.title, content };
}

const contentBlocks = (content: unknown) => blocksOf(content).filter((b) => !(b.type === "paragraph" && !(b.content && b.content.length))).length;

export async function applyTemplate(input: Record<string, unknown>, runtime: DocToolRuntime): Promise<Record<string, unknown>> {
  const mode = arg(input, "mode") || "scaffold";
  if (mode !== "scaffold" && mode !== "merge") return { error: 'mode must be "scaffold" or "merge"' };
  const doc = openDoc("apply_template");
  if ("error" in doc) return doc;
  const t = await loadTemplate(input);
  if ("error" in t) return t;
  const sections = ordered(t).filter((s) => !s.auto);
  let next: DocJson;
  let added: TemplateSection[] = [];
  if (mode === "merge") {
    const have = headingSet(doc.content);
    added = sections.filter((s) => !have.has(s.title.trim().toLowerCase()));
    if (!added.length) return { ok: true, template: t.id, mode, added: 0, note: "all sections already present" };
    const md = added.map((s) => `## ${s.title}\n\n${coverLine(s)}`).join("\n\n");
    next = { ...doc.content, content: [...blocksOf(doc.content), ...markdownBlocks(md)] };
  } else {
    const n = contentBlocks(doc.content);
    if (n > 0) {
      return {
        error: `not applied — “${doc.title}” already has ${n} block(s) of content, and mode "scaffold" replaces the whole page`,
        next: 'use mode "merge" to add only the missing sections, or clear the page first',
      };
    }
    const md = [`# ${t.name}`, ...sections.map((s) => `## ${s.title}\n\n${s.description ? `_${s.description}_` : coverLine(s)}`)].join("\n\n");
    next = { ...doc.content, content: markdownBlocks(md) };
  }
  const env = docToolEnv();
  runtime?.doc?.noteRead(doc.pageId, env.generationOf(doc.pageId));
  let ctx;
  if (runtime?.doc) {
    const c = await runtime.doc.forWrite(doc.pageId, input);
    if ("refused" in c) return { error: c.refused };
    ctx = c;
  }
  const r = writeDocPage(
    { id: doc.pageId, title: doc.title, content: doc.content },
    next,
    { tool: "agent_tools_canvas_context_doc_apply_template_both", op: "apply-template", whole: mode === "scaffold", detail: `${mode} ${t.id}` },
    ctx,
  );
  if (!r.landed) return { error: r.refusal };
  const success: Record<string, unknown> =
    mode === "merge"
      ? { ok: true, template: t.id, mode, added: added.length, sections: added.map((s) => s.title), ...(r.note.includes(" — NOTE: ") ? { contentLoss: r.note.slice(r.note.indexOf(" — NOTE: ") + 9) } : {}) }
      : { ok: true, template: t.id, mode, sections: sections.map((s) => s.title), title: t.name };
  return answerOutcome(success, mirrorIntoEditor(r.content), "halm:doc-op", true);
}

const wordsOf = (text: string) => text.split(/\s+/).filter(Boolean).length;

export async function checkTemplate(input: Record<string, unknown>): Promise<Record<string, unknown>> {
  const doc = openDoc("check_template");
  if ("error" in doc) return doc;
  const t = await loadTemplate(input);
  if ("error" in t) return t;
  const have = headingSet(doc.content);
  const gaps: Array<{ section: string; issue: string }> = [];
  for (const s of ordered(t)) {
    if (s.auto) continue;
    const present = have.has(s.title.trim().toLowerCase());
    if (!present) {
      if (s.required) gaps.push({ section: s.title, issue: "missing (required)" });
      continue;
    }
    const min = s.rubric?.minWords;
    if (min !== undefined) {
      const words = wordsOf(openSectionText(doc.content, s.title));
      if (words < min) gaps.push({ section: s.title, issue: `${words}/${min} words` });
    }
  }
  return { template: t.id, ok: gaps.length === 0, gaps };
}

export function docTemplateTools(): ToolEntry[] {
  const template = { template: str('The template id (a bare id is a built-in one, "builtin/<id>").') };
  return [
    entry("agent_tools_canvas_context_doc_template_list_both", "Lists the document templates with their names and descriptions.", {}, [], async () => json(await listTemplates())),
    entry("agent_tools_canvas_context_doc_template_describe_both", "Describes a template's sections in order.", template, ["template"], async (i) => json(await describeTemplate(i))),
    entry(
      "agent_tools_canvas_context_doc_apply_template_both",
      'Imposes a template\'s headings on the document on screen: "scaffold" (an empty page) or "merge" (adds only the missing sections).',
      { ...template, mode: { type: "string", enum: ["scaffold", "merge"] } },
      ["template"],
      async (i, rt) => json(await applyTemplate(i, rt)),
    ),
    entry("agent_tools_canvas_context_doc_check_template_both", "Checks the document on screen against a template: missing required sections and short sections.", template, ["template"], async (i) => json(await checkTemplate(i))),
  ];
}
