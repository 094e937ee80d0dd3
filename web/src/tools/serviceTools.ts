// Authenticated calls to the user's connected services. The address is always
// the configured host plus a path; given headers cannot replace the
// service's authentication; the offline posture refuses before any traffic.

import type { ToolEntry } from "../agent/tools";
import { serviceUpload } from "../commands/zanu";
import { documentImages } from "../doc/markdown/agentView";
import { readMediaBlob } from "../commands/files";
import { installedApps, readConnection, type ConnectionRecord } from "../mcp";
import { networkMode } from "../net/posture";
import { proxyFetchFor } from "../net/proxyFetch";
import { openDeckImage } from "../slides";
import { useWorkspaceStore } from "../store/workspaceStore";

export interface ServiceDef {
  id: string;
  label: string;
  hint: string;
  connectionId: string;
  host: (c: ConnectionRecord & { token?: string }) => string | null;
  auth: (c: ConnectionRecord & { token?: string }) => Record<string, string>;
}

/** A configured address as a bare host (no scheme, no trailing "/"). */
export const bareHost = (url: string | undefined): string | null => {
  const h = (url ?? "").trim().replace(/^https?:\/\//i, "").replace(/\/+$/, "");
  return h || null;
};

const b64 = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));

export const SERVICES: readonly ServiceDef[] = [
  {
    id: "atlassian",
    label: "Atlassian (Jira + Confluence)",
    hint: "Jira REST v3 under /rest/api/3/… (search: /rest/api/3/search?jql=…) and Confluence under /wiki/api/v2/… or /wiki/rest/api/…; JSON bodies; authentication is added for you.",
    connectionId: "atlassian",
    host: (c) => bareHost(c.url),
    auth: (c): Record<string, string> => (c.email && c.token ? { Authorization: `Basic ${b64(`${c.email}:${c.token}`)}`, Accept: "application/json" } : { Accept: "application/json" }),
  },
];

export const OFFLINE_REFUSAL =
  "(service calls are unavailable in OFFLINE mode — nothing leaves this machine. Switch to Online (or LLM-Local) to reach connected services.)";

/** "https://<host><path>", or why the path cannot be used with that host. */
export function serviceUrl(host: string, path: string): { url: string } | { error: string } {
  if (!path.startsWith("/") || path.startsWith("//") || path.includes("\\")) return { error: `path must start with "/" (and not "//"): ${JSON.stringify(path)}` };
  if (/[\s\u0000-\u001f]/.test(path)) return { error: "path must not hold spaces or control characters" };
  const bare = host.split("/")[0]!.toLowerCase();
  const prefix = host.includes("/") ? host.slice(host.indexOf("/")) : "";
  let parsed: URL;
  try {
    parsed = new URL(`https://${host}${path}`);
  } catch {
    return { error: `not a valid address: https://${host}${path}` };
  }
  if (parsed.host.toLowerCase() !== bare || parsed.username || parsed.password) return { error: `the address must stay on ${bare}` };
  return { url: `https://${bare}${prefix}${path}` };
}

const GUARDED = new Set(["authorization", "cookie", "host"]);

/** The service's headers, then the given ones (never replacing Authorization, Cookie or Host). */
export function mergeHeaders(auth: Record<string, string>, given: unknown, hasBody: boolean): Record<string, string> {
  const out: Record<string, string> = { ...auth };
  if (given && typeof given === "object" && !Array.isArray(given)) {
    for (const [k, v] of Object.entries(given as Record<string, unknown>)) {
      if (typeof v !== "string" || !/^[A-Za-z0-9!#$%&'*+.^_`|~-]+$/.test(k) || /[\r\n\0]/.test(v)) continue;
      if (GUARDED.has(k.toLowerCase())) continue;
      for (const have of Object.keys(out)) if (have.toLowerCase() === k.toLowerCase()) delete out[have];
      out[k] = v;
    }
  }
  if (hasBody && !Object.keys(out).some((k) => k.toLowerCase() === "content-type")) out["Content-Type"] = "application/json";
  return out;
}

export const cutBody = (text: string, max: number) => (text.length > max ? `${text.slice(0, max)}…[truncated ${text.length - max} chars]` : text);

const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");

type Ready = { def: ServiceDef; host: string; headers: Record<string, string> } | { refusal: string };

async function readyService(id: string): Promise<Ready> {
  const def = SERVICES.find((s) => s.id === id);
  if (!def) return { refusal: `(unknown service "${id}" — known: ${SERVICES.map((s) => s.id).join(", ")})` };
  const c = await readConnection(def.connectionId);
  if (!c.email && !c.token && !c.url) return { refusal: `(${def.id} is not connected — the user needs to connect it in Settings → Integrations)` };
  const host = def.host(c);
  if (!host) return { refusal: `(${def.id}'s connection has no host — the user needs to add the site address in Settings → Integrations)` };
  return { def, host, headers: def.auth(c) };
}

async function listServices(): Promise<string> {
  const lines: string[] = [];
  for (const s of SERVICES) {
    lines.push(`- ${s.id} (${s.label})`);
    const c = await readConnection(s.connectionId).catch(() => ({}) as ConnectionRecord);
    const host = s.host(c);
    if (!c.url && !c.email) lines.push("  NOT CONFIGURED. User needs to connect in Settings → Integrations.");
    else if (!host) lines.push("  connected, but the connection has no host — the user needs to add the site address in Settings → Integrations.");
    else lines.push(`  host: https://${host}`, `  hint: ${s.hint}`);
  }
  const apps = installedApps.list().filter((a) => a.enabled);
  if (apps.length) {
    lines.push("", "MCP apps (connected services too — use them when a service above is not configured):");
    for (const a of apps) {
      const tools = a.grantedCapabilities.flatMap((g) => (g.kind === "tool.call" ? [g.toolId] : []));
      lines.push(`- ${a.entry.id} (${a.entry.name})`);
      lines.push(tools.length ? `  granted tools: ${tools.slice(0, 12).join(", ")}${tools.length > 12 ? ", …" : ""}` : "  no tools granted yet — agent_tools_mcp_apps_run opens the app so the user can grant one");
    }
  }
  return lines.length ? lines.join("\n") : "(no services available)";
}

async function callService(input: Record<string, unknown>): Promise<string> {
  if (networkMode() === "offline") return OFFLINE_REFUSAL;
  const r = await readyService(str(input.service));
  if ("refusal" in r) return r.refusal;
  const method = (str(input.method) || "GET").toUpperCase();
  if (!/^[A-Z]+$/.test(method)) return `(unknown method "${method}")`;
  const u = serviceUrl(r.host, str(input.path));
  if ("error" in u) return `(${u.error})`;
  const body = input.body === undefined || input.body === null ? undefined : typeof input.body === "string" ? input.body : JSON.stringify(input.body);
  const headers = mergeHeaders(r.headers, input.headers, body !== undefined);
  try {
    const res = await proxyFetchFor("service")(u.url, { method, headers, ...(body !== undefined ? { body } : {}) });
    const text = await res.text();
    return JSON.stringify({ status: res.status, ok: res.ok, url: u.url, method, body: cutBody(text, 16_000) });
  } catch (e) {
    return `(request failed: ${e instanceof Error ? e.message : String(e)})`;
  }
}

/** The default upload name: alt text as a slug (40 characters) + "-<n>.<ext>", else "image-<n>.<ext>". */
export function uploadName(alt: string, n: number, mime: string): string {
  const sub = mime.split("/")[1]?.replace(/\+.*$/, "") ?? "bin";
  const ext = sub === "jpeg" ? "jpg" : sub;
  const slug = alt.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 40).replace(/-+$/, "");
  return slug ? `${slug}-${n}.${ext}` : `image-${n}.${ext}`;
}

async function documentImage(ref: string): Promise<{ b64: string; mime: string; alt: string; n: number } | string> {
  const m = /^(.+)#img(\d+)$/.exec(ref);
  if (!m) return `(image_ref must be "<doc id>#img<n>" or "slide<n>#img<m>")`;
  if (/^slide\d+$/.test(m[1]!)) {
    const im = await openDeckImage(ref);
    if (!im) return `(the deck on screen has no image "${ref}" — agent_tools_canvas_context_slides_list_images_both lists them)`;
    return { b64: im.dataUrl.slice(im.dataUrl.indexOf(",") + 1), mime: im.mime, alt: im.alt, n: Number(m[2]) };
  }
  const page = useWorkspaceStore.getState().packs[m[1]!];
  if (!page) return `(no document with id "${m[1]}")`;
  const n = Number(m[2]);
  const im = documentImages(page.content)[n - 1];
  if (!im) return `(document "${page.title}" has no image ${n})`;
  if (im.src.startsWith("data:")) return { b64: im.key, mime: im.mime, alt: im.alt, n };
  const hash = im.src.replace(/^halm-media:/, "");
  const refs = (page as { mediaRefs?: Record<string, { mime: string }> }).mediaRefs ?? {};
  return { b64: await readMediaBlob(hash), mime: refs[hash]?.mime ?? "application/octet-stream", alt: im.alt, n };
}

async function uploadToService(input: Record<string, unknown>): Promise<string> {
  if (networkMode() === "offline") return OFFLINE_REFUSAL;
  const r = await readyService(str(input.service));
  if ("refusal" in r) return r.refusal;
  const u = serviceUrl(r.host, str(input.path));
  if ("error" in u) return `(${u.error})`;
  const img = await documentImage(str(input.image_ref)).catch((e) => `(could not read the image: ${e instanceof Error ? e.message : String(e)})`);
  if (typeof img === "string") return img;
  const filename = str(input.filename) || uploadName(img.alt, img.n, img.mime);
  const headers = mergeHeaders(r.headers, { "X-Atlassian-Token": "no-check" }, false);
  try {
    const res = await serviceUpload({ url: u.url, headers, filename, mime: img.mime, dataB64: img.b64 });
    return JSON.stringify({ status: res.status, ok: res.ok, filename, body: cutBody(String(res.body ?? ""), 4_000) });
  } catch (e) {
    return `(request failed: ${e instanceof Error ? e.message : String(e)})`;
  }
}

export function serviceToolTable(): ToolEntry[] {
  return [
    {
      def: { name: "agent_tools_service_list_services_both", description: "Lists the connected outside services (and enabled MCP apps) the agent can call.", inputSchema: { type: "object", properties: {} } },
      dispatch: listServices,
    },
    {
      def: {
        name: "agent_tools_service_call_both",
        description: "Calls a connected service's REST API with the user's stored authentication. Non-GET calls need the user's confirmation.",
        inputSchema: {
          type: "object",
          properties: {
            service: { type: "string" },
            method: { type: "string", description: "GET (default), POST, PUT, PATCH, DELETE" },
            path: { type: "string", description: 'Starts with "/".' },
            headers: { type: "object" },
            body: { type: "string", description: "JSON text (or an object)." },
          },
          required: ["service", "path"],
        },
      },
      dispatch: callService,
    },
    {
      def: {
        name: "agent_tools_service_upload_both",
        description: "Uploads an image of a document (image_ref \"<doc id>#img<n>\") or of the deck on screen (\"slide<n>#img<m>\") to a connected service as a multipart file. Needs the user's confirmation.",
        inputSchema: {
          type: "object",
          properties: { service: { type: "string" }, path: { type: "string" }, image_ref: { type: "string" }, filename: { type: "string" } },
          required: ["service", "path", "image_ref"],
        },
      },
      dispatch: uploadToService,
    },
  ];
}
