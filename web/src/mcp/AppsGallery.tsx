// The in-app gallery of MCP apps: the built-in apps, then the registries'
// listing with install and open; below it the inline native instances, each
// drawn from its sanitised tree with every action passing the gate.

import { useEffect, useRef, useState } from "react";
import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import { egressNotice, networkMode } from "../net/posture";
import {
  checkCapability,
  DEMO_ENTRY,
  DEMO_ID,
  demoTree,
  groupTools,
  installedApps,
  isBuiltinEndpoint,
  jsonContent,
  safeImageSrc,
  sanitiseTree,
  trustTier,
  useInstalledApps,
  dataView,
  type DataView,
  type InstalledApp,
  type NativeNode,
  type RegistryEntry,
} from "./apps";
import {
  ALL_ENDPOINTS,
  callAppTool,
  discoveryEndpoints,
  GalleryBrowser,
  installListed,
  subscribeUi, closeInstance, openInstalledApp, setInstanceStatus, uiResourceOf, uninstallApp, UNINSTALLED, useAppInstances, withAppClient, type AppInstance, type GalleryState } from "./appRuntime";

function DataViewBox({ v }: { v: DataView }) {
  if (v.kind === "text") return <span>{v.text}</span>;
  if (v.kind === "table")
    return (
      <table className="mcpapp-table">
        <thead>
          <tr>
            {v.columns.map((c) => (
              <th key={c}>{c}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {v.rows.map((r, i) => (
            <tr key={i}>
              {v.columns.map((c) => (
                <td key={c}>{r[c] === undefined || r[c] === null ? "" : typeof r[c] === "object" ? JSON.stringify(r[c]) : String(r[c])}</td>
              ))}
            </tr>
          ))}
          {v.more > 0 && (
            <tr>
              <td colSpan={v.columns.length}>… +{v.more} more rows</td>
            </tr>
          )}
        </tbody>
      </table>
    );
  if (v.kind === "list")
    return (
      <ul>
        {v.items.map((x, i) => (
          <li key={i}>
            <DataViewBox v={x} />
          </li>
        ))}
        {v.more > 0 && <li>… +{v.more} more</li>}
      </ul>
    );
  return (
    <dl>
      {v.fields.map(([k, x]) => (
        <div key={k}>
          <dt>{k}</dt>
          <dd>
            <DataViewBox v={x} />
          </dd>
        </div>
      ))}
    </dl>
  );
}

/** A sanitised native tree; actions go back to the instance. */
export function NativeTree({ node, onAction }: { node: NativeNode; onAction: (action: string) => void }) {
  const p = node.props;
  const kids = (node.children ?? []).map((c, i) => <NativeTree key={i} node={c} onAction={onAction} />);
  switch (node.type) {
    case "text":
      return <p className={`mcpapp-text ${String(p.variant ?? "")}`}>{String(p.text ?? "")}</p>;
    case "stack":
      return <div className="mcpapp-stack">{kids}</div>;
    case "field":
      return (
        <div className="mcpapp-field">
          <span className="muted">{String(p.label ?? "")}</span> <span>{String(p.value ?? "")}</span>
        </div>
      );
    case "button":
      return (
        <button className="mcpapp-button" onClick={() => onAction(String(p.action ?? ""))} data-mcpapp-action={String(p.action ?? "")}>
          {String(p.label ?? "")}
          {p.caption ? <small className="muted"> {String(p.caption)}</small> : null}
        </button>
      );
    case "list":
      return (
        <ul className="mcpapp-list">
          {(node.children ?? []).map((c, i) => (
            <li key={i}>
              <NativeTree node={c} onAction={onAction} />
            </li>
          ))}
        </ul>
      );
    case "image": {
      // Remote pictures only while the posture lets the page reach services.
      const src = safeImageSrc(p.src) && (String(p.src).startsWith("data:") || networkMode() !== "offline") ? String(p.src) : "";
      return src ? <img src={src} alt={String(p.alt ?? "")} referrerPolicy="no-referrer" /> : <span className="muted">[image]</span>;
    }
    case "group":
      return (
        <details open={p.open === true}>
          <summary>{String(p.title ?? "")}</summary>
          {kids}
        </details>
      );
    case "table": {
      let cols: unknown[] = [];
      let rows: unknown[] = [];
      try {
        cols = JSON.parse(String(p.columns ?? "[]"));
        rows = JSON.parse(String(p.rows ?? "[]"));
      } catch {
        // the sanitiser left texts that parse; anything else draws empty
      }
      return (
        <table className="mcpapp-table">
          <thead>
            <tr>
              {cols.map((c, i) => (
                <th key={i}>{String(c)}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((r, i) => (
              <tr key={i}>
                {(Array.isArray(r) ? r : [r]).map((c, j) => (
                  <td key={j}>{typeof c === "object" ? JSON.stringify(c) : String(c)}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      );
    }
    default:
      return <p className="muted">unsupported: {node.type}</p>;
  }
}

interface InputForm {
  tool: string;
  fields: Array<{ name: string; required: boolean; type: string }>;
}

/** The inputs a tool's schema asks for; none when it takes no arguments. */
export function formOf(tool: string, schema: unknown): InputForm | null {
  const s = (schema && typeof schema === "object" ? schema : {}) as { properties?: Record<string, { type?: string }>; required?: string[] };
  const names = Object.keys(s.properties ?? {});
  if (names.length === 0) return null;
  return { tool, fields: names.map((name) => ({ name, required: (s.required ?? []).includes(name), type: String(s.properties?.[name]?.type ?? "string") })) };
}

function ToolForm({ form, onRun, onCancel }: { form: InputForm; onRun: (args: Record<string, unknown>) => void; onCancel: () => void }) {
  const [values, setValues] = useState<Record<string, string>>({});
  const missing = form.fields.filter((f) => f.required && !(values[f.name] ?? "").trim()).map((f) => f.name);
  const args = () =>
    Object.fromEntries(
      Object.entries(values)
        .filter(([, v]) => v !== "")
        .map(([k, v]) => {
          const t = form.fields.find((f) => f.name === k)?.type;
          return [k, t === "number" || t === "integer" ? Number(v) : t === "boolean" ? v === "true" : v];
        }),
    );
  return (
    <div className="mcpapp-form" data-mcpapp-form={form.tool}>
      <p>
        <strong>{form.tool}</strong>
      </p>
      {form.fields.map((f) => (
        <label key={f.name}>
          {f.name}
          {f.required ? " *" : ""} <input value={values[f.name] ?? ""} onChange={(e) => setValues({ ...values, [f.name]: e.target.value })} data-field={f.name} />
        </label>
      ))}
      {missing.length > 0 && <p className="muted">Required: {missing.join(", ")}</p>}
      <button disabled={missing.length > 0} onClick={() => onRun(args())} data-mcpapp-run>
        Run
      </button>
      <button onClick={onCancel}>Cancel</button>
    </div>
  );
}

function catalogTree(a: InstalledApp, tools: Array<{ name: string; description?: string }>): NativeNode {
  const button = (t: { name: string; description?: string }): NativeNode => ({ type: "button", props: { label: t.name, action: `tool:${t.name}`, ...(t.description ? { caption: t.description } : {}) } });
  const shown = tools.slice(0, 50);
  const groups = groupTools(shown);
  return {
    type: "stack",
    props: {},
    children: [
      { type: "text", props: { text: a.entry.name, variant: "title" } },
      { type: "text", props: { text: `Connected over MCP — ${tools.length} tool(s) available. Click a tool to run it.`, variant: "caption" } },
      ...(groups ? groups.map((g): NativeNode => ({ type: "group", props: { title: g.title, open: true }, children: g.tools.map(button) })) : shown.map(button)),
    ],
  };
}

function resultTree(a: InstalledApp, tool: string, r: Awaited<ReturnType<typeof callAppTool>>): { node: NativeNode; views: DataView[] } {
  const kids: NativeNode[] = [];
  const views: DataView[] = [];
  if (r.isError) kids.push({ type: "text", props: { text: `"${a.entry.name}" · ${tool} reported an error.` } });
  for (const c of r.content ?? []) {
    if (c.type === "image") kids.push({ type: "image", props: { src: `data:${c.mimeType};base64,${c.data}` } });
    else if (c.type === "text") {
      const data = r.structuredContent ? undefined : jsonContent(c.text);
      if (data !== undefined) views.push(dataView(data));
      else kids.push({ type: "text", props: { text: c.text } });
    } else if (c.type === "resource" && String(c.resource.uri).startsWith("ui://")) {
      const html = String(c.resource.mimeType ?? "").includes("html");
      kids.push({
        type: "text",
        props: {
          text: html
            ? `This result includes an HTML UI (${c.resource.uri}). HTML UIs open in a safe window — rendering is gated pending the security review.`
            : `This result includes a UI resource (${c.resource.uri}).`,
          variant: "caption",
        },
      });
    }
  }
  if (r.structuredContent) views.push(dataView(r.structuredContent));
  if (kids.length === 0 && views.length === 0) kids.push({ type: "text", props: { text: "(no renderable content returned)" } });
  return { node: { type: "stack", props: {}, children: kids }, views };
}

const BACK: NativeNode = { type: "button", props: { label: "← Back to tools", action: "catalog:back" } };

function Instance({ inst }: { inst: AppInstance }) {
  const app = useInstalledApps((s) => s.apps[inst.appId]);
  const [tree, setTree] = useState<NativeNode | null>(null);
  const [views, setViews] = useState<DataView[]>([]);
  const [first, setFirst] = useState<NativeNode | null>(null);
  const [pings, setPings] = useState(0);
  const [ask, setAsk] = useState<{ prompt: string; tool: string } | null>(null);
  const [form, setForm] = useState<InputForm | null>(null);
  const abort = useRef<AbortController | null>(null);

  useEffect(() => {
    if (!app) return;
    let gone = false;
    let unsubscribe: (() => void) | null = null;
    void (async () => {
      try {
        let t: NativeNode | null;
        if (app.entry.id === DEMO_ID) t = demoTree(0);
        else {
          const ui = await uiResourceOf(app).catch(() => null);
          const parsed = ui?.text && ui.mimeType?.includes("json") ? sanitiseTree(jsonContent(ui.text)) : null;
          if (parsed && ui) {
            t = parsed;
            // While mounted, the tree follows the resource's updates.
            unsubscribe = subscribeUi(app, ui.uri, () =>
              void uiResourceOf(app).then((u) => {
                const next = u?.text && u.mimeType?.includes("json") ? sanitiseTree(jsonContent(u.text)) : null;
                if (next && !gone) {
                  setTree(next);
                  setFirst(next);
                }
              }),
            );
          }
          else {
            const tools = await withAppClient(app, async (c) => (await (await c.connect()).listTools()).tools);
            t = catalogTree(app, tools);
          }
        }
        if (gone) return;
        setTree(t);
        setFirst(t);
        setInstanceStatus(inst.instanceId, "ready");
      } catch (e) {
        if (gone) return;
        const notice = egressNotice(e, `"${app.entry.name}"`);
        if (notice) {
          toast(notice, 5000);
          setInstanceStatus(inst.instanceId, "paused");
        } else {
          setInstanceStatus(inst.instanceId, "error");
          toast(`Couldn't load "${app.entry.name}": ${errorText(e)}`, 6000, { important: true });
        }
      }
    })();
    return () => {
      gone = true;
      unsubscribe?.();
    };
  }, [app?.entry.id, inst.instanceId, inst.status === "loading"]);

  if (!app) return null;

  /** Reads the tool's input schema first: a tool with inputs asks for them before it runs. */
  const start = async (tool: string) => {
    const schema = await withAppClient(app, async (c) => (await (await c.connect()).listTools()).tools.find((t) => t.name === tool)?.inputSchema).catch(() => undefined);
    const f = formOf(tool, schema);
    if (f) setForm(f);
    else void run(tool, {});
  };

  const run = async (tool: string, args: Record<string, unknown>) => {
    setForm(null);
    setTree({ type: "stack", props: {}, children: [{ type: "text", props: { text: `Running ${tool}…` } }, { type: "text", props: { text: "Waiting for the app to respond." } }, { type: "button", props: { label: "✕ Cancel", action: "catalog:cancel" } }] });
    const ctl = new AbortController();
    abort.current = ctl;
    try {
      const r = await callAppTool(app, tool, args, {
        signal: ctl.signal,
        onProgress: (p) =>
          setTree({
            type: "stack",
            props: {},
            children: [
              { type: "text", props: { text: `Running ${tool}…` } },
              { type: "text", props: { text: p.message ?? (p.total ? `${p.progress}/${p.total}` : `${p.progress}…`) } },
              { type: "button", props: { label: "✕ Cancel", action: "catalog:cancel" } },
            ],
          }),
      });
      const out = resultTree(app, tool, r);
      setTree({ ...out.node, children: [...(out.node.children ?? []), BACK] });
      setViews(out.views);
    } catch (e) {
      if (ctl.signal.aborted) {
        setTree({ type: "stack", props: {}, children: [{ type: "text", props: { text: `Cancelled ${tool}` } }, { type: "text", props: { text: "You stopped this run." } }, BACK] });
      } else {
        toast(`Couldn’t run ${tool}`, 5000);
        setTree({ type: "stack", props: {}, children: [{ type: "text", props: { text: `"${app.entry.name}" · ${tool} failed: ${errorText(e)}` } }, BACK] });
      }
    }
  };

  const onAction = (action: string) => {
    if (action === "catalog:back") {
      setViews([]);
      if (first) setTree(first);
      else toast("No tool catalog to return to.", 3000);
      return;
    }
    if (action === "catalog:cancel") return abort.current?.abort();
    if (!action.startsWith("tool:")) return;
    const tool = action.slice(5);
    const v = checkCapability(app, { kind: "tool.call", toolId: tool });
    if (app.entry.id === DEMO_ID) {
      if (v.verdict === "deny") return toast(v.reason, 5000);
      const n = pings + 1;
      setPings(n);
      setTree(demoTree(n));
      return;
    }
    if (v.verdict === "deny" && v.hashChanged) return toast(v.reason, 6000, { important: true });
    if (v.verdict === "allow") return void start(tool);
    setAsk({ tool, prompt: v.verdict === "confirm" ? v.prompt : `Allow "${app.entry.name}" to run "${tool}"?` });
  };

  return (
    <div className="mcpapp-instance" data-mcpapp-instance={inst.appId} data-status={inst.status}>
      <div className="mcpapp-instance-head">
        <strong>{app.entry.name}</strong>
        <button onClick={() => closeInstance(inst.instanceId)} aria-label="Close app">
          ✕
        </button>
      </div>
      {ask && (
        <div className="mcpapp-ask" data-mcpapp-ask>
          <p>{ask.prompt}</p>
          <button
            onClick={() => {
              installedApps.grant(app.entry.id, { kind: "tool.call", toolId: ask.tool });
              const t = ask.tool;
              setAsk(null);
              void start(t);
            }}
            data-mcpapp-allow
          >
            Allow
          </button>
          <button onClick={() => setAsk(null)}>Not now</button>
        </div>
      )}
      {form && <ToolForm form={form} onRun={(args) => void run(form.tool, args)} onCancel={() => setForm(null)} />}
      {tree ? <NativeTree node={tree} onAction={onAction} /> : <p className="muted">Loading {app.entry.name}…</p>}
      {views.map((v, i) => (
        <DataViewBox key={i} v={v} />
      ))}
    </div>
  );
}

function Card({ e, installed, onChanged }: { e: RegistryEntry; installed?: InstalledApp; onChanged: () => void }) {
  const kind = installed?.resolvedUiKind ?? (installed ? undefined : e.uiKind);
  const label = isBuiltinEndpoint(e.endpoint.url) ? (e.uiKind === "none" ? "Service" : "App") : kind === undefined ? "pending" : kind === "none" ? "Service" : "App";
  const install = () => {
    const a = installListed(e);
    toast(
      trustTier(a) === "trusted" ? `Installed "${e.name}". Press Open on its card to launch it.` : `Installed "${e.name}" (untrusted). Turn on "Allow untrusted apps", then press Open.`,
      5000,
    );
    onChanged();
  };
  const open = async () => {
    const a = installedApps.get(e.id);
    if (!a) return;
    const r = await openInstalledApp(a);
    if (!r.ok || !r.instance) toast(r.text, 6000, { important: !r.ok });
  };
  return (
    <li className="mcpapp-card" data-mcpapp-card={e.id}>
      <strong>{e.name}</strong> <span className="badge">{label}</span>
      <p className="muted">
        {e.publisher} · v{e.version} · {e.contentHash ? "verified hash" : "untrusted"}
      </p>
      <p>{e.description}</p>
      {installed ? (
        <>
          <button onClick={() => void open()} data-mcpapp-open>
            Open
          </button>
          {!isBuiltinEndpoint(e.endpoint.url) && (
            <button
              onClick={() =>
                void uninstallApp(e.id).then(() => {
                  toast(UNINSTALLED(e.name), 3000);
                  onChanged();
                })
              }
            >
              Uninstall
            </button>
          )}
        </>
      ) : (
        <button onClick={install} data-mcpapp-install>
          Install
        </button>
      )}
    </li>
  );
}

/** The apps open inline, newest last. */
export function AppInstances() {
  const instances = useAppInstances((s) => s.instances);
  if (instances.length === 0) return null;
  return (
    <div className="mcpapp-instances">
      {instances.map((i) => (
        <Instance key={i.instanceId} inst={i} />
      ))}
    </div>
  );
}

/** The gallery; `withInstances` off leaves the open apps to a place of the host's choosing. */
export function AppsGallery({ withInstances = true }: { withInstances?: boolean }) {
  const apps = useInstalledApps((s) => s.apps);
  const [view, setView] = useState<GalleryState | null>(null);
  const browser = useRef<GalleryBrowser | null>(null);
  const [text, setText] = useState("");
  const [, setTick] = useState(0);
  const offline = networkMode() === "offline";
  useEffect(() => {
    if (offline) return;
    let gone = false;
    const b = new GalleryBrowser((s) => !gone && setView(s));
    browser.current = b;
    void b.select(ALL_ENDPOINTS);
    return () => {
      gone = true;
      browser.current = null;
    };
  }, [offline]);
  const failure = view?.error;
  useEffect(() => {
    if (failure) toast(egressNotice(failure, "The app gallery") ?? `Couldn't load the app gallery: ${errorText(failure)}`, 6000, { important: true });
  }, [failure]);
  // Typing searches once the text has rested a moment; each new text supersedes the last.
  useEffect(() => {
    const b = browser.current;
    if (!b || text.trim() === b.state.query) return;
    const t = setTimeout(() => void b.search(text), 300);
    return () => clearTimeout(t);
  }, [text]);
  const endpoints = discoveryEndpoints().filter((e) => e.on && e.url);
  const listing = view?.entries ?? null;
  const builtins = [DEMO_ENTRY];
  const shownBuiltins = view?.query ? builtins.filter((b) => `${b.id} ${b.name} ${b.description}`.toLowerCase().includes(view.query.toLowerCase())) : builtins;
  return (
    <div className="mcpapp-gallery" data-mcpapp-gallery>
      <h3>MCP Apps</h3>
      {offline ? (
        <p className="muted">Offline — only the built-in apps are shown. Switch to Online to browse the registries.</p>
      ) : (
        <div className="mcpapp-browse">
          <input
            type="search"
            value={text}
            placeholder="Search apps"
            aria-label="Search apps"
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && void browser.current?.search(text)}
            data-mcpapp-search
          />
          <select
            value={view?.endpointId ?? ALL_ENDPOINTS}
            aria-label="Registry"
            onChange={(e) => {
              setText("");
              void browser.current?.select(e.target.value);
            }}
            data-mcpapp-endpoint
          >
            <option value={ALL_ENDPOINTS}>All registries</option>
            {endpoints.map((e) => (
              <option key={e.id} value={e.id}>
                {e.label}
              </option>
            ))}
          </select>
        </div>
      )}
      <ul className="mcpapp-cards">
        {[...shownBuiltins, ...(listing ?? []).filter((e) => !builtins.some((b) => b.id === e.id))].map((e) => (
          <Card key={e.id} e={apps[e.id]?.entry ?? e} installed={apps[e.id]} onChanged={() => setTick((n) => n + 1)} />
        ))}
      </ul>
      {!offline && view?.loading && <p className="muted">{view.query ? `Searching for “${view.query}”…` : "Loading the registry…"}</p>}
      {!offline && !view?.loading && view?.query && listing?.length === 0 && <p className="muted">No apps match “{view.query}”.</p>}
      {!offline && !view?.query && view?.nextCursor && (
        <button onClick={() => void browser.current?.loadMore()} disabled={view.loading} data-mcpapp-more>
          Load more
        </button>
      )}
      {withInstances && <AppInstances />}
    </div>
  );
}
