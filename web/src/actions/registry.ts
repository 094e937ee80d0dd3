// The plug-in and function registries. A plug-in is a view or an action of the
// whole application; its functions are callable by id from the router, the
// agent and other plug-ins. Every function call leaves an audit record.

import type { ComponentType } from "react";

import { recordActivity, type ActivityLevel, type ActivityStatus } from "../core/activity";
import { errorText, isShell } from "../core/shell";
import { EgressForbidden } from "../net/posture";
import { testSeams } from "../core/testSeams";

export interface FunctionContext {
  accounts: { email?: string | null };
  triggeredBy: string;
  callBackend(name: string, body: unknown): Promise<unknown>;
}

export interface FunctionResult {
  output?: unknown;
  summary?: string;
  payload?: unknown;
}

export interface FunctionRecord {
  id: string;
  label: string;
  inputSchema?: unknown;
  outputSchema?: unknown;
  /** "transient", "modifies_doc", "deletes", "spends" … */
  sideEffects?: string[];
  previewThreshold?: number;
  secretKeys?: string[];
  handler(input: Record<string, unknown>, ctx: FunctionContext): Promise<FunctionResult> | FunctionResult;
}

export interface PluginIntent {
  pattern: RegExp;
  extract(match: RegExpMatchArray, frame: unknown): Record<string, unknown>;
  functionId: string;
  confidence?: number;
}

export type Platform = "desktop" | "desktop-linux" | "desktop-macos" | "desktop-windows" | "web";

export interface PluginRecord {
  id: string;
  label: string;
  icon?: string;
  mode: "page" | "action" | "overlay";
  uiMode?: "filler" | "viewer";
  app?: string;
  intents?: PluginIntent[];
  functions?: FunctionRecord[];
  routerVerbs?: string[];
  routerKeywords?: string[];
  routerDescription?: string;
  routerExamples?: string[];
  routerPrimaryFunctionId?: string;
  /** Absent: everywhere. */
  platforms?: Platform[];
  requiresCapabilities?: string[];
  prefill?(args: Record<string, unknown>, frame: unknown): unknown;
  getFrame?(instance: unknown): unknown;
  component?: ComponentType<{ state: unknown; close(): void }>;
}

// ---- where we run

let chosen: Platform | null = null;
/** The GTK shell is desktop-linux; the same page in a plain browser is the web. */
const currentPlatform = (): Platform => chosen ?? (isShell() ? "desktop-linux" : "web");
let notificationsGranted = (): boolean =>
  typeof Notification !== "undefined" && (Notification as { permission?: string }).permission === "granted";

/** Tests choose the platform; otherwise it follows whether the shell is there. */
function setPlatform(p: Platform | null, notifications?: () => boolean): void {
  chosen = p;
  if (notifications) notificationsGranted = notifications;
}

/**
 * What this shell can do. The GTK shell has no tray icon and no global
 * shortcuts, so it never claims them.
 */
export function capabilities(): Set<string> {
  const caps = new Set(["shell.open", "webview.iframe"]);
  const platform = currentPlatform();
  if (notificationsGranted()) caps.add("notifications");
  if (platform !== "web") for (const c of ["file-picker", "native-window"]) caps.add(c);
  if (platform === "desktop-linux") caps.add("dbus");
  return caps;
}

function platformMatches(wanted: Platform[] | undefined): boolean {
  if (!wanted || wanted.length === 0) return true;
  const platform = currentPlatform();
  return wanted.some((w) => w === platform || (w === "desktop" && platform !== "web"));
}

// ---- functions

interface Owned {
  owner: string;
  fn: FunctionRecord;
}
const functions = new Map<string, Owned>();

export function registerFunction(owner: string, fn: FunctionRecord, opts: { allowReplace?: boolean } = {}): boolean {
  const had = functions.get(fn.id);
  if (had && had.owner !== owner) {
    if (!opts.allowReplace) {
      console.error(
        `[functions] CROSS-OWNER duplicate id "${fn.id}": "${owner}" tried to replace "${had.owner}". Ids must be unique across owners — namespace or gate one of them. Keeping the first ("${had.owner}").`,
      );
      return false;
    }
    console.warn(`[functions] "${owner}" intentionally replaces "${had.owner}" for id "${fn.id}"`);
  } else if (had) {
    console.warn(`[functions] "${owner}" re-registers "${fn.id}" — replacing`);
  }
  functions.set(fn.id, { owner, fn });
  return true;
}

export const getFunction = (id: string) => functions.get(id)?.fn;
export const listFunctions = () => [...functions.values()].map((o) => ({ owner: o.owner, ...o.fn }));

// ---- plug-ins

const plugins = new Map<string, PluginRecord>();

/** Registers a plug-in and its functions; answers why it was not registered, or null. */
export function registerPlugin(p: PluginRecord): string | null {
  if (!platformMatches(p.platforms)) {
    const why = `requires ${p.platforms!.join(", ")}, current is ${currentPlatform()}`;
    console.info(`[plugins] "${p.id}" not registered: ${why}`);
    return why;
  }
  const caps = capabilities();
  const missing = (p.requiresCapabilities ?? []).filter((c) => !caps.has(c));
  if (missing.length > 0) {
    const why = `missing capabilities: ${missing.join(", ")}`;
    console.info(`[plugins] "${p.id}" not registered: ${why}`);
    return why;
  }
  if (plugins.has(p.id)) console.warn(`[plugins] duplicate registration for "${p.id}" — replacing`);
  plugins.set(p.id, p);
  for (const fn of p.functions ?? []) registerFunction(p.id, fn);
  return null;
}

export const getPlugin = (id: string) => plugins.get(id);
export const listPlugins = () => [...plugins.values()];
export const pluginOfFunction = (fnId: string) => [...plugins.values()].find((p) => p.functions?.some((f) => f.id === fnId));

/** The catalogue's category of a plug-in. */
export const pluginCategory = (p: PluginRecord) =>
  p.mode === "page" ? "canvas" : p.mode === "action" ? "action" : p.uiMode === "viewer" ? "viewer" : "overlay";

// ---- secrets in previews and outputs

const SECRET_EXACT = new Set(["token", "password", "secret", "key", "pass", "apikey", "imappass", "smtppass"]);
const SECRET_SUFFIX = /(key|token|password|secret)$/i;

export const isSecretKey = (key: string, extra: readonly string[] = []) =>
  extra.includes(key) || SECRET_EXACT.has(key.toLowerCase()) || SECRET_SUFFIX.test(key);

function mapSecrets(v: unknown, extra: readonly string[], replace: boolean): unknown {
  if (Array.isArray(v)) return v.map((x) => mapSecrets(x, extra, replace));
  if (v === null || typeof v !== "object") return v;
  const out: Record<string, unknown> = {};
  for (const [k, x] of Object.entries(v)) {
    if (isSecretKey(k, extra)) {
      if (replace) out[k] = "«redacted»";
    } else out[k] = mapSecrets(x, extra, replace);
  }
  return out;
}

export function inputPreview(input: unknown, secretKeys: readonly string[] = []): string {
  const text = JSON.stringify(mapSecrets(input, secretKeys, true)) ?? "undefined";
  return text.length > 200 ? text.slice(0, 197) + "..." : text;
}

export const stripSecrets = (output: unknown, secretKeys: readonly string[] = []) => mapSecrets(output, secretKeys, false);

// ---- calling a function

export interface AuditRecord {
  functionId: string;
  triggeredBy: string;
  startedAt: number;
  finishedAt: number;
  latencyMs: number;
  status: ActivityStatus;
  level: ActivityLevel;
  inputPreview: string;
  outputSummary?: string;
  errorMessage?: string;
}

export const AUDIT_RING = 500;
const ring: AuditRecord[] = [];
const functionAudit = (): readonly AuditRecord[] => ring;

function audit(r: AuditRecord): void {
  ring.push(r);
  if (ring.length > AUDIT_RING) ring.splice(0, ring.length - AUDIT_RING);
  recordActivity({
    category: "function",
    level: r.level,
    label: r.functionId,
    source: r.triggeredBy,
    latencyMs: r.latencyMs,
    status: r.status,
    detail: r.errorMessage ?? r.outputSummary ?? "",
  });
}

/**
 * The shell serves no backend to plug-in functions: nothing is posted to a
 * loopback address, so every named backend answers as missing.
 */
async function callBackend(name: string, _body: unknown): Promise<unknown> {
  throw new Error(`Backend ${name} failed: 404 not registered`);
}

let activeEmail: () => string | null = () => null;
export const setActiveEmailSource = (f: () => string | null) => void (activeEmail = f);

export async function dispatchFunction(
  id: string,
  input: Record<string, unknown>,
  opts: { triggeredBy: string },
): Promise<FunctionResult> {
  const fn = getFunction(id);
  if (!fn) throw new Error(`Function not registered: ${id}`);
  const startedAt = Date.now();
  const preview = inputPreview(input, fn.secretKeys);
  const base = { functionId: id, triggeredBy: opts.triggeredBy, startedAt, inputPreview: preview };
  try {
    const r = await fn.handler(input, { accounts: { email: activeEmail() }, triggeredBy: opts.triggeredBy, callBackend });
    const finishedAt = Date.now();
    audit({ ...base, finishedAt, latencyMs: finishedAt - startedAt, status: "ok", level: "info", outputSummary: r.summary ?? "" });
    return { ...r, output: stripSecrets(r.output, fn.secretKeys) };
  } catch (e) {
    const finishedAt = Date.now();
    const refused = e instanceof EgressForbidden;
    audit({
      ...base,
      finishedAt,
      latencyMs: finishedAt - startedAt,
      status: refused ? "refused" : "error",
      level: refused ? "warn" : "error",
      errorMessage: errorText(e),
    });
    if (refused) console.debug(`[fn:${id}] refused (offline posture): ${errorText(e)}`);
    else console.error(`[fn:${id}] handler threw`, e);
    throw e;
  }
}

/** Tests start from empty registries. */
function _resetRegistriesForTests(): void {
  functions.clear();
  plugins.clear();
  ring.length = 0;
}

// What tests may reset or replace here; they take it from ./registry.test-support.
declare global {
  interface HalmTestSeams {
    "actions/registry": { _resetRegistriesForTests: typeof _resetRegistriesForTests; setPlatform: typeof setPlatform; functionAudit: typeof functionAudit; callBackend: typeof callBackend };
  }
}
testSeams("actions/registry", { _resetRegistriesForTests, setPlatform, functionAudit, callBackend });
