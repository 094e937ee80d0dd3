// The agent's tools over the local daemon's models. Reading is free; every
// change (install, remove, switching a role's model) only puts a question on
// screen, and the user's click is what does it.

import { hfModelSearch } from "../commands/zanu";
import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import { egressAllowed } from "../net/posture";
import { MODEL_ROLES, useAiSettings, type ModelRole } from "../ai/settings";
import { listLocalZanuModels, type LocalModel } from "../ai/daemon";
import { errorShareText, lastUsedText, median, sizeText } from "./format";
import { ACTIVE_JOB_STATES, deleteLocalZanuModel, fetchZanuTelemetry, listModelJobs, startModelJob } from "./localAdmin";

/** The shape of the agent tool registry's entries, without depending on its floor. */
export interface LocalToolEntry {
  def: {
    name: string;
    description: string;
    inputSchema: { type: "object"; properties: Record<string, { type: string; description?: string; enum?: string[] }>; required?: string[] };
  };
  dispatch: (input: Record<string, unknown>, runtime?: unknown) => Promise<string>;
}

const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const json = (v: unknown) => JSON.stringify(v);

function modelLine(m: LocalModel) {
  return { name: m.name, backend: m.backend, kind: m.kind ?? m.backend, installed: m.installed, active: m.active, size: sizeText(m.size), recommended: !!m.recommended };
}

export async function zanuLocalModelSearch(input: Record<string, unknown>): Promise<string> {
  const query = str(input.query).toLowerCase();
  const list = await listLocalZanuModels();
  const local = list.models.filter((m) => !query || m.name.toLowerCase().includes(query)).map(modelLine);
  let registry: Array<{ model: string; downloads: number }> | string = [];
  if (!query) registry = "no query given: only this daemon's models are listed";
  else if (!egressAllowed("registry")) registry = "the public model registry is not searched in the current network mode";
  else {
    try {
      const rows = JSON.parse(await hfModelSearch(query, 6)) as Array<{ id?: string; downloads?: number }>;
      registry = (Array.isArray(rows) ? rows : []).filter((r) => typeof r.id === "string").map((r) => ({ model: `hf.co/${r.id}`, downloads: r.downloads ?? 0 }));
    } catch (e) {
      registry = `registry search failed: ${errorText(e)}`;
    }
  }
  return json({ models: local, registry, note: "Installing anything asks the user first (zanu_local_model_install puts the question on screen)." });
}

export async function zanuLocalModelInstall(input: Record<string, unknown>): Promise<string> {
  const model = str(input.model);
  const backend = str(input.backend) || "llm";
  if (!model) return json({ error: "model is required" });
  if (backend !== "llm" && backend !== "asr") return json({ error: `unknown backend "${backend}" (llm or asr)` });
  if (backend === "asr") {
    const list = await listLocalZanuModels();
    if (!list.models.some((m) => m.backend === "asr" && m.name === model)) return json({ error: `voice models install only from the daemon's own catalog; "${model}" is not in it` });
  }
  toast(`The assistant asks to install ${model} on Zanu Local.`, 30_000, {
    important: true,
    action: {
      label: "Install",
      onClick: () =>
        void startModelJob(backend, model).then(
          () => toast(`Installing ${model} — follow it in Settings → AI Models.`, 4000),
          (e) => toast(`Could not install ${model}: ${errorText(e)}`, 6000, { important: true }),
        ),
    },
  });
  return json({ asked: true, model, backend, note: "Nothing was installed yet: the user was asked and must click Install." });
}

export async function zanuLocalModelRemove(input: Record<string, unknown>): Promise<string> {
  const model = str(input.model);
  if (!model) return json({ error: "model is required" });
  const list = await listLocalZanuModels();
  const m = list.models.find((x) => x.name === model);
  if (!m || !m.installed) return json({ error: `${model} is not installed` });
  if (m.active) return json({ error: `${model} is the active model — activate another one first` });
  toast(`The assistant asks to remove ${model} from Zanu Local.`, 30_000, {
    important: true,
    action: {
      label: "Remove",
      onClick: () =>
        void deleteLocalZanuModel(m.backend, m.name).then(
          () => toast(`Removed ${model}.`, 3000),
          (e) => toast(`Could not remove ${model}: ${errorText(e)}`, 6000, { important: true }),
        ),
    },
  });
  return json({ asked: true, model, note: "Nothing was removed yet: the user was asked and must click Remove." });
}

export async function zanuLocalTelemetry(): Promise<string> {
  const t = await fetchZanuTelemetry();
  if (t.kind === "unsupported") return json({ reported: false, note: `this Zanu Local version does not report telemetry (HTTP ${t.status})` });
  if (t.kind === "unreachable") return json({ reported: false, note: `the telemetry endpoint did not answer: ${t.message}` });
  const tm = t.telemetry;
  const missing = (["jobs", "backends", "host", "models"] as const).filter((k) => tm[k] === undefined);
  return json({
    jobs: tm.jobs?.rows ?? [],
    backends: tm.backends ?? [],
    host: tm.host ?? null,
    models: Object.fromEntries(
      Object.entries(tm.models ?? {}).map(([name, m]) => [
        name,
        { decode_tps: median(m.decode_tps) ?? null, ttft_ms: median(m.ttft_ms) ?? null, error_share: errorShareText(m.errors, m.requests), last_used: lastUsedText(m.last_used_ms) },
      ]),
    ),
    ...(missing.length ? { not_reported: missing } : {}),
  });
}

export async function zanuLocalModelStatus(input: Record<string, unknown>): Promise<string> {
  const model = str(input.model);
  const [list, jobs, t] = await Promise.all([listLocalZanuModels(), listModelJobs().catch(() => []), fetchZanuTelemetry()]);
  const models = list.models.filter((m) => !model || m.name === model);
  const perf = t.kind === "ok" ? (t.telemetry.models ?? {}) : null;
  return json({
    models: models.map((m) => ({
      ...modelLine(m),
      performance: perf ? (perf[m.name] ? { decode_tps: median(perf[m.name].decode_tps) ?? null, ttft_ms: median(perf[m.name].ttft_ms) ?? null } : null) : "not reported by this daemon version",
    })),
    downloads: jobs.filter((j) => ACTIVE_JOB_STATES.includes(j.state) && (!model || j.model === model)),
  });
}

export async function zanuLocalModelUse(input: Record<string, unknown>): Promise<string> {
  const model = str(input.model);
  const role = str(input.role) as ModelRole;
  if (!model) return json({ error: "model is required" });
  if (!MODEL_ROLES.includes(role)) return json({ error: `role must be one of ${MODEL_ROLES.join(", ")}` });
  toast(`The assistant asks to use ${model} (Zanu local) for ${role}.`, 30_000, {
    important: true,
    action: {
      label: "Use it",
      onClick: () => useAiSettings.setState((s) => ({ activeModels: { ...s.activeModels, [role]: `zanu-local:${model}` } })),
    },
  });
  return json({ asked: true, model, role, note: "Nothing changed yet: the user was asked and must click Use it." });
}

const schema = (properties: LocalToolEntry["def"]["inputSchema"]["properties"], required?: string[]) => ({
  type: "object" as const,
  properties,
  ...(required ? { required } : {}),
});

export function zanuLocalToolTable(): LocalToolEntry[] {
  return [
    {
      def: {
        name: "agent_tools_zanu_local_model_search",
        description: "Lists the local daemon's installed and curated models, plus public registry matches unless offline. Installing asks the user.",
        inputSchema: schema({ query: { type: "string", description: "Words in the model name" } }),
      },
      dispatch: zanuLocalModelSearch,
    },
    {
      def: {
        name: "agent_tools_zanu_local_model_install",
        description: "Asks the user (on screen) to install a model on the local daemon. Voice models only from the daemon's catalog.",
        inputSchema: schema({ model: { type: "string" }, backend: { type: "string", enum: ["llm", "asr"] } }, ["model"]),
      },
      dispatch: zanuLocalModelInstall,
    },
    {
      def: {
        name: "agent_tools_zanu_local_model_remove",
        description: "Asks the user (on screen) to remove an installed model. The active model cannot be removed.",
        inputSchema: schema({ model: { type: "string" } }, ["model"]),
      },
      dispatch: zanuLocalModelRemove,
    },
    {
      def: {
        name: "agent_tools_zanu_local_telemetry",
        description: "Read-only report of the daemon's jobs, backends, host and per-model performance, naming what it does not report.",
        inputSchema: schema({}),
      },
      dispatch: () => zanuLocalTelemetry(),
    },
    {
      def: {
        name: "agent_tools_zanu_local_model_status",
        description: "Installed, active, performance and downloads of the daemon's models (one model when named).",
        inputSchema: schema({ model: { type: "string" } }),
      },
      dispatch: zanuLocalModelStatus,
    },
    {
      def: {
        name: "agent_tools_zanu_local_model_use",
        description: "Asks the user (on screen) to use a local model for a role (routing, intelligent, image, voice, embedding).",
        inputSchema: schema({ model: { type: "string" }, role: { type: "string", enum: [...MODEL_ROLES] } }, ["model", "role"]),
      },
      dispatch: zanuLocalModelUse,
    },
  ];
}

/** Registers the table with the agent's tool registry (handed in by whoever wires it). */
export function registerZanuLocalTools(sink: (surface: string, table: () => LocalToolEntry[]) => void): void {
  sink("zanu-local", zanuLocalToolTable);
}
