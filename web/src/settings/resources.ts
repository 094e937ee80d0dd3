// Settings resources: each describes one kind of setting (schema, columns,
// how to list and read its records, optionally its own page section); the
// settings screens, the command palette and agents reach settings through
// this registry. The four system resources describe the program itself.

import { testSeams } from "../core/testSeams";
export type Verb = "list" | "get" | "add" | "edit" | "remove" | "set";

export interface SettingsStore<R = Record<string, unknown>> {
  list(): Promise<R[]> | R[];
  get(id: string): Promise<R | undefined> | R | undefined;
  idOf(r: R): string;
  labelOf?(r: R): string;
  add?(r: R): Promise<void> | void;
}

export interface SettingsResource<R = Record<string, unknown>> {
  id: string;
  label: string;
  icon: string;
  routeKey: string;
  description: string;
  schema: Record<string, unknown>;
  readOnly: boolean;
  secrets: string[];
  columns: Array<{ key: string; label: string }>;
  section?: { custom: string };
  store: SettingsStore<R>;
  /** Router keywords of the resource's write plug-in, when it has one. */
  writeKeywords?: string[];
  /** Whether the write plug-in of the resource exists. */
  hasWritePlugin?: boolean;
}

const resources = new Map<string, SettingsResource>();
const functions = new Map<string, () => unknown>();

/** Registers a resource together with its functions "<id>.<verb>". */
export function registerSettingsResource(r: SettingsResource, verbs: Partial<Record<Verb, () => unknown>> = {}): void {
  resources.set(r.id, r);
  for (const [verb, f] of Object.entries(verbs)) functions.set(`${r.id}.${verb}`, f);
}

export const settingsResources = (): SettingsResource[] => [...resources.values()];
export const registeredFunctions = (): string[] => [...functions.keys()];

function _resetSettingsForTests(): void {
  resources.clear();
  functions.clear();
}

/** "Policy" → "policies", "Box" → "boxes", "Key" → "keys", "Diagnostics" → "diagnostics". */
export function pluralize(word: string): string {
  const w = word.toLowerCase();
  // Names of a field of study or a set ("diagnostics", "metrics") are plural already.
  if (/ics$/.test(w)) return w;
  if (/[^aeiou]y$/.test(w)) return w.slice(0, -1) + "ies";
  if (/(s|x|z|ch|sh)$/.test(w)) return w + "es";
  return w + "s";
}

export interface SettingsMapNode {
  id: string;
  label: string;
  routeKey: string;
  icon?: string;
  description?: string;
  readOnly: boolean;
  verbs: Verb[];
  summary: string;
  reachablePhrases: string[];
}

const VERBS: Verb[] = ["list", "get", "add", "edit", "remove", "set"];

async function summaryOf(r: SettingsResource): Promise<string> {
  let rows: Record<string, unknown>[];
  try {
    rows = await r.store.list();
  } catch {
    return "—";
  }
  const n = rows.length;
  if (r.store.add) return `${n} ${n === 1 ? r.label.toLowerCase() : pluralize(r.label)}`;
  if (n === 0) return "not configured";
  if (r.store.labelOf) return r.store.labelOf(rows[0]);
  if (n === 1) return "configured";
  return `${n} ${pluralize(r.label)}`;
}

export async function settingsMapNodes(): Promise<SettingsMapNode[]> {
  const out: SettingsMapNode[] = [];
  for (const r of resources.values()) {
    if (r.id === "settingsmap") continue;
    const verbs = VERBS.filter((v) => functions.has(`${r.id}.${v}`) && (v !== "add" || (!!r.hasWritePlugin && !!r.store.add)));
    const phrases = r.writeKeywords?.length
      ? r.writeKeywords.map((k) => k.toLowerCase())
      : [r.id, ...r.label.toLowerCase().split(/[\s/]+/).filter((w) => w.length >= 2)];
    out.push({
      id: r.id,
      label: r.label,
      routeKey: r.routeKey,
      icon: r.icon,
      description: r.description,
      readOnly: r.readOnly,
      verbs,
      summary: await summaryOf(r),
      reachablePhrases: [...new Set(phrases)],
    });
  }
  return out.sort((a, b) => a.label.localeCompare(b.label));
}

// What tests may reset or replace here; they take it from ./resources.test-support.
declare global {
  interface HalmTestSeams {
    "settings/resources": { _resetSettingsForTests: typeof _resetSettingsForTests };
  }
}
testSeams("settings/resources", { _resetSettingsForTests });
