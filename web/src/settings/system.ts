// The four system resources: Settings Map, Catalog, About and Diagnostics.

import { resolveDirectory } from "../commands/plugins";
import { telemetrySnapshot } from "../commands/diagnostics";
import { isShell } from "../core/shell";
import { BUILD_SHA, BUILD_TIME } from "../core/build";
import { APP_VERSION } from "./version";
import { registerSettingsResource, registeredFunctions, settingsResources } from "./resources";
import { listFunctions, listPlugins, pluginCategory } from "../actions/registry";
import { listDataServers } from "../morphview";
import { mcpActions } from "../agent/tools/registry";

export interface AboutRow {
  id: string;
  label: string;
  value: string;
}

/** The folders of this platform, read from the shell (the page cannot know them itself). */
export async function aboutFolders(): Promise<{ data: string; logs: string; cache: string } | null> {
  if (!isShell()) return null;
  try {
    const [data, logs, cache] = await Promise.all([resolveDirectory("AppData"), resolveDirectory("AppLog"), resolveDirectory("AppCache")]);
    return { data, logs, cache };
  } catch {
    return null;
  }
}

export async function aboutRows(): Promise<AboutRow[]> {
  const rows: AboutRow[] = [
    { id: "version", label: "Version", value: APP_VERSION },
    { id: "sha", label: "Build SHA", value: BUILD_SHA },
    { id: "time", label: "Build time", value: BUILD_TIME },
  ];
  const f = await aboutFolders();
  if (f) {
    rows.push(
      { id: "email", label: "Email accounts", value: `${f.data}/email-accounts.json` },
      { id: "integrations", label: "Integrations", value: `${f.data}/integrations.json` },
      { id: "logs", label: "Logs", value: `${f.logs}/halm.log` },
      { id: "cache", label: "Model cache", value: f.cache },
    );
  }
  return rows;
}

const base = { icon: "", schema: {}, readOnly: true, secrets: [] as string[] };

export function registerSystemResources(): void {
  registerSettingsResource(
    {
      ...base,
      id: "settingsmap",
      label: "Settings Map",
      routeKey: "settings.map",
      description: "Every reachable setting, walked live from the registry.",
      columns: [
        { key: "label", label: "Setting" },
        { key: "summary", label: "Summary" },
      ],
      section: { custom: "map" },
      store: { list: () => [], get: () => undefined, idOf: (r) => String(r.id) },
    },
    { list: () => null },
  );
  registerSettingsResource(
    {
      ...base,
      id: "catalog",
      label: "Catalog",
      routeKey: "settings.catalog",
      description: "Every registered plug-in and function.",
      columns: [
        { key: "category", label: "Category" },
        { key: "kind", label: "Kind" },
        { key: "label", label: "Name" },
        { key: "id", label: "Id" },
        { key: "detail", label: "Description" },
      ],
      section: { custom: "catalog" },
      store: {
        list: () => catalogRows(),
        get: (id) => catalogRows().find((r) => r.id === id),
        idOf: (r) => String(r.id),
      },
    },
    { list: () => null, get: () => null },
  );
  registerSettingsResource(
    {
      ...base,
      id: "about",
      label: "About",
      routeKey: "settings.about",
      description: "Build identifier, storage paths, and the privacy note.",
      columns: [
        { key: "label", label: "Item" },
        { key: "value", label: "Value" },
      ],
      section: { custom: "about" },
      store: {
        list: () => aboutRows() as unknown as Promise<Record<string, unknown>[]>,
        get: async (id) => (await aboutRows()).find((r) => r.id === id) as unknown as Record<string, unknown>,
        idOf: (r) => String(r.id),
        labelOf: () => `Halm ${APP_VERSION || BUILD_SHA}`,
      },
    },
    { list: () => null, get: () => null },
  );
  registerSettingsResource(
    {
      ...base,
      id: "diagnostics",
      label: "Diagnostics",
      routeKey: "settings.diagnostics",
      description: "Live counters and gauges of the core, and the activity log.",
      columns: [
        { key: "name", label: "Metric" },
        { key: "kind", label: "Kind" },
        { key: "value", label: "Value" },
      ],
      section: { custom: "diagnostics" },
      store: {
        list: async () => metricRows(),
        get: async (id) => (await metricRows()).find((r) => r.id === id),
        idOf: (r) => String(r.id),
      },
    },
    { list: () => null, get: () => null },
  );
}

export async function metricRows(): Promise<Array<{ id: string; name: string; kind: string; value: number | null }>> {
  const snap = await telemetrySnapshot();
  const rows = [
    ...Object.entries(snap.counters).map(([name, value]) => ({ id: name, name, kind: "counter", value })),
    ...Object.entries(snap.gauges).map(([name, value]) => ({ id: name, name, kind: "gauge", value })),
  ];
  return rows.sort((a, b) => a.name.localeCompare(b.name));
}

export function catalogRows(): Array<Record<string, unknown>> {
  const rows: Array<Record<string, unknown>> = [];
  for (const r of settingsResources()) rows.push({ id: r.id, kind: "plugin", category: "settings", label: r.label, detail: r.description });
  for (const f of registeredFunctions()) rows.push({ id: f, kind: "function", category: "settings", label: f, detail: "read-only" });
  for (const p of listPlugins()) rows.push({ id: p.id, kind: "plugin", category: pluginCategory(p), label: p.label, detail: p.routerDescription ?? "" });
  for (const f of listFunctions()) {
    if (rows.some((r) => r.kind === "function" && r.id === f.id)) continue;
    rows.push({ id: f.id, kind: "function", category: f.owner, label: f.label, detail: (f.sideEffects ?? []).join(", ") });
  }
  for (const a of mcpActions()) rows.push({ id: `${a.server}.${a.tool}`, kind: "mcp-tool", category: "mcp", label: a.tool, detail: a.description ?? "" });
  for (const d of listDataServers()) {
    rows.push({ id: `morphserver:${d.id}`, kind: "morphserver", category: "morphview", label: d.label, detail: d.tools.map((t) => t.id).join(", ") });
  }
  return rows;
}
