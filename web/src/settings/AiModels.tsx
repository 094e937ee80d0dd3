// Settings → AI Models: the providers (switches, keys, the local daemon's
// address, a Test button) and the model pinned for each role.

import { useEffect, useState } from "react";
import { buildAdapter, discoverAllModels, invalidateDiscoveryCache, type DiscoveredModel } from "../ai/active";
import { daemonBaseUrl, daemonOverride, DEFAULT_DAEMON_URL } from "../ai/daemon";
import { autoPick, contextText, priceText, refreshedText } from "../ai/roles";
import { listSearchBackends, type SearchBackend } from "../ai/search";
import {
  MODEL_ROLES,
  PROVIDER_LABELS,
  SECRET_ACCOUNTS,
  setApiKey,
  setHubKey,
  useAiSettings,
  type DirectProvider,
  type ModelRole,
  type ProviderId,
} from "../ai/settings";
import { useDaemonInstall } from "../connections";
import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import { egressAllowed, isEgressForbidden, isLoopbackUrl } from "../net/posture";
import { HubSignIn, SignedOutBanner } from "./HubSignIn";
import { LocalZanuPanels } from "./LocalZanu";

interface ProviderRow {
  id: ProviderId;
  label: string;
  hint: string;
  badge?: { text: string; title: string };
}

export const PROVIDER_ROWS: readonly ProviderRow[] = [
  { id: "zanu", label: "Zanu Hub", hint: "Corvane-hosted — Claude via Bedrock, governed connectors" },
  { id: "zanu-local", label: "Zanu (local)", hint: "This machine — the metal daemon; local LLM + voice" },
  {
    id: "anthropic",
    label: "Anthropic",
    hint: "Claude direct — Opus / Sonnet / Haiku",
    badge: { text: "Limited functionality", title: "Chat, writing and web search work. Anthropic offers no image generation." },
  },
  {
    id: "openai",
    label: "OpenAI",
    hint: "GPT-4o, o3, DALL·E 3, gpt-image-1",
    badge: { text: "Untested", title: "Believed to work but not yet verified end to end. Please report anything broken." },
  },
  {
    id: "gemini",
    label: "Google",
    hint: "Gemini 2 Flash / 1.5 Pro / Imagen 3",
    badge: { text: "Untested", title: "Believed to work but not yet verified end to end. Please report anything broken." },
  },
];

const ROLE_HELP: Record<ModelRole, [string, string]> = {
  routing: ["Routing", "A small, fast model that decides which action a prompt is asking for."],
  intelligent: ["Intelligent", "The model for chat, writing and agents: the larger its context, the more it can read at once."],
  image: ["Image", "Generates images from a prompt."],
  voice: ["Voice", "Turns speech into text."],
  embedding: ["Embedding", "Turns text into vectors for matching prompts and searching your documents."],
};

function pausedText(label: string) {
  return `${label}: paused by network mode — click the mode pill (top-right) to go Online.`;
}

/** Builds the provider's adapter and lists its models, as the Test button reports it. */
export async function testProvider(row: { id: ProviderId; label: string }): Promise<{ text: string; ms: number }> {
  const remoteOk = row.id === "zanu-local" ? egressAllowed("llm-remote") || isLoopbackUrl(daemonBaseUrl()) : egressAllowed("llm-remote");
  if (!remoteOk) return { text: pausedText(row.label), ms: 4000 };
  const adapter = buildAdapter(row.id);
  if (!adapter) return { text: `${row.label}: Adapter not configured`, ms: 4000 };
  try {
    const models = await adapter.listModels();
    if (models.length === 0) return { text: `${row.label}: No models returned`, ms: 4000 };
    return { text: `${row.label}: connected — ${models.length} model(s)`, ms: 2500 };
  } catch (e) {
    if (isEgressForbidden(e)) return { text: pausedText(row.label), ms: 4000 };
    return { text: `${row.label}: ${errorText(e)}`, ms: 4000 };
  }
}

function hasWhatItNeeds(id: ProviderId): boolean {
  const s = useAiSettings.getState();
  if (id === "zanu") return s.zanuHubUrl.trim() !== "";
  if (id === "zanu-local") return true;
  return !!s.apiKeys[id as DirectProvider];
}

function KeyField({ provider }: { provider: DirectProvider }) {
  const hint = useAiSettings((s) => s.secretHints[SECRET_ACCOUNTS.apiKey(provider)]);
  const [value, setValue] = useState("");
  const [reveal, setReveal] = useState(false);
  return (
    <span className="ai-key">
      <input
        type={reveal ? "text" : "password"}
        aria-label={`${PROVIDER_LABELS[provider]} API key`}
        placeholder={hint?.present ? `•••• ${hint.last4}` : "API key"}
        value={value}
        onChange={(e) => setValue(e.target.value)}
        onBlur={() => {
          if (value.trim() === "") return;
          void setApiKey(provider, value).then(() => setValue(""));
        }}
      />
      <button type="button" aria-label={reveal ? "Hide key" : "Show key"} onClick={() => setReveal(!reveal)}>
        {reveal ? "Hide" : "Show"}
      </button>
    </span>
  );
}

function HubFields() {
  const hubUrl = useAiSettings((s) => s.zanuHubUrl);
  const hint = useAiSettings((s) => s.secretHints[SECRET_ACCOUNTS.hubKey]);
  const [key, setKey] = useState("");
  return (
    <span className="ai-key">
      <input
        type="url"
        aria-label="Zanu Hub URL"
        placeholder="https://hub.example"
        value={hubUrl}
        onChange={(e) => useAiSettings.setState({ zanuHubUrl: e.target.value.trim() })}
      />
      <HubSignIn />
      <input
        type="password"
        aria-label="Zanu API key"
        placeholder={hint?.present ? `•••• ${hint.last4}` : "(auto-fetched on first request — leave blank)"}
        value={key}
        onChange={(e) => setKey(e.target.value)}
        onBlur={() => {
          if (key.trim() === "") return;
          void setHubKey(key).then(() => setKey(""));
        }}
      />
    </span>
  );
}

function LocalField() {
  const override = daemonOverride();
  return (
    <span className="ai-key">
      <input type="url" aria-label="Zanu local URL" readOnly value={daemonBaseUrl()} />
      <small className="muted">{override ? "ZANU_LOCAL_URL outranks this setting." : `Blank uses ${DEFAULT_DAEMON_URL}`}</small>
    </span>
  );
}

function ProviderRowView({ row }: { row: ProviderRow }) {
  const enabled = useAiSettings((s) => s.providerEnabled[row.id] !== false);
  const installed = useDaemonInstall((s) => s.installed);
  // A local daemon that was never installed is not switched on (while its state is unknown it is).
  const usable = useAiSettings(() => hasWhatItNeeds(row.id)) && (row.id !== "zanu-local" || installed !== false || !isLoopbackUrl(daemonBaseUrl()));
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState("");
  return (
    <div className="ai-provider" data-provider={row.id}>
      <div className="ai-provider-head">
        <label title={usable ? undefined : row.id === "zanu-local" ? "Zanu Local is not installed" : "Add credentials first"}>
          <input
            type="checkbox"
            role="switch"
            aria-label={`${row.label} on`}
            checked={enabled && usable}
            disabled={!usable}
            onChange={(e) => useAiSettings.setState((s) => ({ providerEnabled: { ...s.providerEnabled, [row.id]: e.target.checked } }))}
          />
          <strong>{row.label}</strong>
        </label>
        {row.badge && (
          <span className="ai-badge" title={row.badge.title}>
            {row.badge.text}
          </span>
        )}
        <span className="muted">{row.hint}</span>
      </div>
      <div className="ai-provider-body">
        {row.id === "zanu" ? <HubFields /> : row.id === "zanu-local" ? <LocalField /> : <KeyField provider={row.id as DirectProvider} />}
        <button
          type="button"
          disabled={busy}
          onClick={() => {
            setBusy(true);
            setResult("");
            void testProvider(row)
              .then(({ text, ms }) => {
                toast(text, ms);
                setResult(text);
              })
              .finally(() => setBusy(false));
          }}
        >
          Test
        </button>
        {/* The result stays beside its button after the toast has gone. */}
        {result && (
          <span className="muted ai-test-result" role="status" data-test-result>
            {result}
          </span>
        )}
      </div>
    </div>
  );
}

function ProvidersTab() {
  return (
    <div className="ai-providers">
      {PROVIDER_ROWS.map((row) => (
        <div key={row.id}>
          {row.id === "anthropic" && <div className="ai-separator">Bring your own key</div>}
          <ProviderRowView row={row} />
        </div>
      ))}
    </div>
  );
}

const providerLabel = (id: string) => PROVIDER_LABELS[id as ProviderId] ?? id;

function ModelsTab() {
  const active = useAiSettings((s) => s.activeModels);
  const searchProvider = useAiSettings((s) => s.zanuSearchProvider);
  const [models, setModels] = useState<DiscoveredModel[]>([]);
  const [backends, setBackends] = useState<SearchBackend[]>([]);
  const [at, setAt] = useState<number | null>(null);
  const [, tick] = useState(0);
  const refresh = async () => {
    invalidateDiscoveryCache();
    const all = await discoverAllModels();
    setModels(all);
    setAt(Date.now());
    const pins = { ...useAiSettings.getState().activeModels };
    let changed = false;
    for (const role of MODEL_ROLES) {
      if (pins[role]) continue;
      const pick = autoPick(role, all);
      if (pick) {
        pins[role] = pick.key;
        changed = true;
      }
    }
    if (changed) useAiSettings.setState({ activeModels: pins });
    listSearchBackends().then(setBackends, () => setBackends([]));
  };
  useEffect(() => {
    void refresh();
    const t = setInterval(() => tick((n) => n + 1), 5000);
    return () => clearInterval(t);
  }, []);
  return (
    <div className="ai-models">
      <SignedOutBanner />
      {MODEL_ROLES.map((role) => {
        const [label, help] = ROLE_HELP[role];
        const options = models.filter((m) => m.capabilities.includes(({ routing: "text", intelligent: "text", image: "image", voice: "audio", embedding: "embedding" } as const)[role]));
        const auto = autoPick(role, models);
        const pinned = active[role];
        const listed = !pinned || options.some((m) => m.key === pinned);
        return (
          <label key={role} className="ai-role">
            <strong>{label}</strong>
            <span className="muted">{help}</span>
            <select
              aria-label={`${label} model`}
              value={pinned}
              onChange={(e) => useAiSettings.setState((s) => ({ activeModels: { ...s.activeModels, [role]: e.target.value } }))}
            >
              <option value="">{auto ? `— auto: ${auto.label} —` : "— no provider available —"}</option>
              {options.map((m) => (
                <option key={m.key} value={m.key}>
                  {m.label} ({providerLabel(m.providerId)})
                </option>
              ))}
              {!listed && <option value={pinned}>{pinned} · not listed by this hub</option>}
            </select>
          </label>
        );
      })}
      <label className="ai-role">
        <strong>Web search</strong>
        <span className="muted">The hub's search backend used by the web-search tool.</span>
        <select aria-label="Web search backend" value={searchProvider} onChange={(e) => useAiSettings.setState({ zanuSearchProvider: e.target.value })}>
          <option value="">— the hub's default —</option>
          {backends.map((b) => (
            <option key={b.id} value={b.id}>
              {b.id}
              {b.isDefault ? " (hub default)" : ""}
            </option>
          ))}
        </select>
      </label>
      <h3>
        Available Models ({models.length}){" "}
        <button type="button" onClick={() => void refresh()}>
          Refresh
        </button>
      </h3>
      <table className="ai-table">
        <thead>
          <tr>
            <th>Model</th>
            <th>Provider</th>
            <th>Capabilities</th>
            <th>Context</th>
            <th>$/M in</th>
            <th>Source</th>
          </tr>
        </thead>
        <tbody>
          {models.map((m) => (
            <tr key={m.key}>
              <td>{m.label}</td>
              <td>{providerLabel(m.providerId)}</td>
              <td>{m.capabilities.join(", ")}</td>
              <td>{contextText(m)}</td>
              <td>{priceText(m)}</td>
              <td>{m.source}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {at !== null && <p className="muted">Last refreshed: {refreshedText(at)}</p>}
    </div>
  );
}

export function AiModelsSettings() {
  const [tab, setTab] = useState<"providers" | "models">("providers");
  return (
    <section className="ai-settings">
      <h2>AI Models</h2>
      <div className="tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === "providers"} className={tab === "providers" ? "on" : ""} onClick={() => setTab("providers")}>
          AI Providers
        </button>
        <button type="button" role="tab" aria-selected={tab === "models"} className={tab === "models" ? "on" : ""} onClick={() => setTab("models")}>
          AI Models
        </button>
      </div>
      {tab === "providers" ? <ProvidersTab /> : <ModelsTab />}
      <LocalZanuPanels />
      <p className="muted">API keys are stored locally and sent only to the provider you configured them for.</p>
    </section>
  );
}
