// The consent card's argument form: one field per argument, shaped by the
// tool's schema (text, number, switch, choice), and JSON text for lists,
// objects and anything the schema does not describe.

export type FieldKind = "text" | "number" | "boolean" | "choice" | "json";

export interface ArgField {
  key: string;
  kind: FieldKind;
  /** The field's text (a switch's is "true" or "false"). */
  value: string;
  options?: string[];
  required: boolean;
  description?: string;
}

interface SchemaLike {
  properties?: Record<string, { type?: string; description?: string; enum?: readonly unknown[] }>;
  required?: readonly string[];
}

function kindOf(type: string | undefined, enumValues: readonly unknown[] | undefined, value: unknown): FieldKind {
  if (enumValues?.length && enumValues.every((v) => typeof v === "string")) return "choice";
  if (type === "string") return "text";
  if (type === "number" || type === "integer") return "number";
  if (type === "boolean") return "boolean";
  if (type === undefined && value !== undefined) {
    if (typeof value === "string") return "text";
    if (typeof value === "number") return "number";
    if (typeof value === "boolean") return "boolean";
  }
  return "json";
}

function textOf(kind: FieldKind, value: unknown): string {
  if (value === undefined) return kind === "boolean" ? "false" : "";
  if (kind === "json") return JSON.stringify(value, null, 2);
  return String(value);
}

/** The fields for these arguments: the schema's properties in order, then any argument it does not name. */
export function argFields(schema: SchemaLike | undefined, args: Record<string, unknown>): ArgField[] {
  const props = schema?.properties ?? {};
  const required = new Set(schema?.required ?? []);
  const keys = [...Object.keys(props), ...Object.keys(args).filter((k) => !(k in props))];
  return keys.map((key) => {
    const p = props[key];
    const kind = kindOf(p?.type, p?.enum, args[key]);
    return {
      key,
      kind,
      value: textOf(kind, args[key]),
      ...(kind === "choice" ? { options: p!.enum!.map(String) } : {}),
      required: required.has(key),
      ...(p?.description ? { description: p.description } : {}),
    };
  });
}

/**
 * The arguments the form says. An empty optional field is left out unless
 * the call had it; a field that does not read as its kind is refused.
 */
export function argsFromFields(fields: readonly ArgField[], before: Record<string, unknown>): { args: Record<string, unknown> } | { error: string } {
  const args: Record<string, unknown> = {};
  for (const f of fields) {
    const had = Object.prototype.hasOwnProperty.call(before, f.key);
    if (f.kind === "boolean") {
      if (had || f.value === "true" || f.required) args[f.key] = f.value === "true";
      continue;
    }
    if (f.value.trim() === "" && !had && !f.required) continue;
    if (f.kind === "text" || f.kind === "choice") args[f.key] = f.value;
    else if (f.kind === "number") {
      const n = Number(f.value.trim());
      if (f.value.trim() === "" || !Number.isFinite(n)) return { error: `“${f.key}” must be a number.` };
      args[f.key] = n;
    } else {
      try {
        args[f.key] = JSON.parse(f.value);
      } catch (e) {
        return { error: `“${f.key}” is not valid JSON: ${e instanceof Error ? e.message : String(e)}` };
      }
    }
  }
  return { args };
}
