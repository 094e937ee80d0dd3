// Research templates: the YAML a project is built from, read strictly (unknown
// keys refused, snake_case accepted) with the safe YAML schema.

import yaml from "js-yaml";
import { z } from "zod";
import { BUILTIN_TEMPLATES } from "./builtins";

/** Template texts above this size are refused before parsing. */
export const TEMPLATE_TEXT_LIMIT = 256 * 1024;
export const DEFAULT_THRESHOLDS = { completeness: 0.75, groundedness: 0.8 } as const;

const ID = /^[a-z][a-z0-9-]*$/;
const score = z.number().min(0).max(1);
const thresholds = z.strictObject({ completeness: score, groundedness: score });

const section = z.strictObject({
  id: z.string().regex(ID, "section ids start with a lower-case letter, then letters, digits and '-'"),
  title: z.string().min(1),
  required: z.boolean().default(true),
  order: z.number().int().min(0),
  description: z.string().optional(),
  mustCover: z.array(z.string()).optional(),
  dependsOn: z.array(z.string()).optional(),
  rubric: z
    .strictObject({
      minWords: z.number().int().min(0).optional(),
      maxWords: z.number().int().min(0).optional(),
      mustIncludeNumbers: z.boolean().optional(),
      minCitations: z.number().int().min(0).optional(),
      llmJudge: z.string().optional(),
      thresholds: thresholds.optional(),
    })
    .optional(),
  researchHints: z
    .strictObject({
      sourcesPreferred: z.array(z.string()).optional(),
      avoid: z.array(z.string()).optional(),
      guidance: z.string().optional(),
    })
    .optional(),
  auto: z.boolean().default(false),
});

export const templateSchema = z.strictObject({
  id: z.string().regex(ID, "template ids start with a lower-case letter, then letters, digits and '-'"),
  version: z.number().int().positive(),
  name: z.string().min(1),
  description: z.string().optional(),
  output: z.strictObject({
    format: z.enum(["doc", "sheet", "slides", "email"]),
    exports: z.array(z.enum(["docx", "pdf", "md", "html"])).optional(),
  }),
  context: z
    .strictObject({ required: z.array(z.string()).optional(), suggested: z.array(z.string()).optional() })
    .optional(),
  sections: z.array(section).min(1),
  doneState: z
    .strictObject({
      rollup: z.enum(["all_required", "primary_only"]).default("all_required"),
      thresholds: thresholds.optional(),
      blockers: z.array(z.string()).optional(),
    })
    .default({ rollup: "all_required" }),
});

export type ResearchTemplate = z.infer<typeof templateSchema>;
export type TemplateSection = ResearchTemplate["sections"][number];

const camel = (key: string) => key.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());

/** Keys written in snake_case are read as camelCase; values (such as "all_required") are left alone. */
function camelKeys(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(camelKeys);
  if (v !== null && typeof v === "object") {
    return Object.fromEntries(Object.entries(v as Record<string, unknown>).map(([k, x]) => [camel(k), camelKeys(x)]));
  }
  return v;
}

function issuesText(error: z.ZodError): string {
  return error.issues.map((i) => `${i.path.length ? i.path.join(".") : "(template)"}: ${i.message}`).join("; ");
}

/** Parses and validates one template text; errors read "template YAML parse: …". */
export function parseTemplate(text: string): ResearchTemplate {
  if (text.length > TEMPLATE_TEXT_LIMIT) throw new Error(`template YAML parse: the text is larger than ${TEMPLATE_TEXT_LIMIT} bytes`);
  let raw: unknown;
  try {
    raw = yaml.load(text); // js-yaml 4's default schema builds no functions or classes
  } catch (e) {
    throw new Error(`template YAML parse: ${e instanceof Error ? e.message : String(e)}`);
  }
  const parsed = templateSchema.safeParse(camelKeys(raw));
  if (!parsed.success) throw new Error(`template YAML parse: ${issuesText(parsed.error)}`);
  const t = parsed.data;
  const ids = new Set<string>();
  for (const s of t.sections) {
    if (ids.has(s.id)) throw new Error(`template YAML parse: duplicate section id "${s.id}"`);
    ids.add(s.id);
  }
  for (const s of t.sections)
    for (const d of s.dependsOn ?? [])
      if (!ids.has(d)) throw new Error(`template YAML parse: section "${s.id}" depends on unknown section "${d}"`);
  for (const b of t.doneState.blockers ?? [])
    if (!ids.has(b)) throw new Error(`template YAML parse: blocker "${b}" is not a section`);
  return t;
}

export function serializeTemplate(t: ResearchTemplate): string {
  return yaml.dump(t, { lineWidth: 100, noRefs: true });
}

export function judgeThresholds(t: ResearchTemplate, s: TemplateSection): { completeness: number; groundedness: number } {
  return s.rubric?.thresholds ?? t.doneState.thresholds ?? DEFAULT_THRESHOLDS;
}

export function sectionsInOrder(t: ResearchTemplate): TemplateSection[] {
  return [...t.sections].sort((a, b) => a.order - b.order);
}

// ---- references: "builtin/<id>[@<version>]", "user/<name>", "zanu/…"

export type TemplateRef =
  | { kind: "builtin"; id: string; version?: number }
  | { kind: "user"; name: string }
  | { kind: "zanu"; path: string };

export function parseTemplateRef(input: string): TemplateRef {
  const ref = input.includes("/") ? input : `builtin/${input}`; // a bare id names a built-in
  const slash = ref.indexOf("/");
  const prefix = ref.slice(0, slash);
  const rest = ref.slice(slash + 1);
  if (prefix === "builtin") {
    const m = /^([a-z][a-z0-9-]*)(?:@([1-9][0-9]*))?$/.exec(rest);
    if (!m) throw new Error(`unknown built-in template: ${rest} (known: ${Object.keys(BUILTIN_TEMPLATES).join(", ")})`);
    return m[2] === undefined ? { kind: "builtin", id: m[1] } : { kind: "builtin", id: m[1], version: Number(m[2]) };
  }
  if (prefix === "user" && rest !== "") return { kind: "user", name: rest };
  if (prefix === "zanu" && rest !== "") return { kind: "zanu", path: rest };
  throw new Error(`unsupported template ref: ${input}`);
}

export interface TemplateStore {
  /** Reads a saved template of the projects root by name. */
  readUser(name: string): Promise<string>;
  listUser(): Promise<string[]>;
}

export interface LoadedTemplate {
  ref: string;
  yaml: string;
  template: ResearchTemplate;
}

/** Resolves a reference to its text and parsed template. */
export async function loadTemplate(input: string, store: TemplateStore | null): Promise<LoadedTemplate> {
  const ref = parseTemplateRef(input);
  if (ref.kind === "builtin") {
    const text = BUILTIN_TEMPLATES[ref.id];
    if (text === undefined) throw new Error(`unknown built-in template: ${ref.id} (known: ${Object.keys(BUILTIN_TEMPLATES).join(", ")})`);
    const template = parseTemplate(text);
    if (ref.version !== undefined && ref.version !== template.version)
      throw new Error(`built-in template ${ref.id} has version ${template.version}, not ${ref.version}`);
    return { ref: `builtin/${ref.id}`, yaml: text, template };
  }
  if (ref.kind === "zanu") throw new Error(`unsupported template ref: ${input} (the hub's template marketplace is not available here)`);
  if (store === null) throw new Error("user templates need a projects root");
  const text = await store.readUser(ref.name);
  return { ref: `user/${ref.name}`, yaml: text, template: parseTemplate(text) };
}
