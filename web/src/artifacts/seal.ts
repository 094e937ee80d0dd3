// The seal: the security policies an artifact runs under and the sealed
// document that wraps its text in a sandboxed frame. Mounted through
// `mountSealedFrame`, the outer document arrives with its policy as a header;
// the inner srcdoc frame carries the same policy again as a meta element, so
// the text stays fenced wherever the sealed document is opened.

import { isValidPublicHost } from "./hosts";
import type { SealedDocument } from "./sealedFrame";

export const BASE_POLICY =
  "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; form-action 'none'";

/** Sandbox tokens of every artifact frame: all artifacts are fenced. */
export const ARTIFACT_SANDBOX = "allow-scripts";

export interface PolicyOptions {
  /**
   * Allows the Function constructor and eval. Artifacts need it: Vega's
   * expression compiler and d3.csvParse build functions at run time. In an
   * opaque, offline frame it gives nothing an inline script lacks. Sandboxes
   * for other documents (the importer's) leave it off.
   */
  allowEval?: boolean;
}

/** The allowed hosts as sources: valid public hosts only, "https://" + host, sorted, unique. */
export function hostSources(hosts: readonly string[]): string[] {
  const valid = new Set<string>();
  for (const h of hosts) if (isValidPublicHost(h)) valid.add(h.trim().toLowerCase());
  return [...valid].sort().map((h) => `https://${h}`);
}

/** The policy of a document allowed to reach `hosts` (none: the base policy). */
export function policyFor(hosts: readonly string[], options: PolicyOptions = {}): string {
  const script = options.allowEval ? "'unsafe-inline' 'unsafe-eval'" : "'unsafe-inline'";
  const sources = hostSources(hosts);
  if (sources.length === 0) return BASE_POLICY.replace("script-src 'unsafe-inline'", `script-src ${script}`);
  const h = sources.join(" ");
  return [
    "default-src 'none'",
    `script-src ${script} ${h}`,
    `style-src 'unsafe-inline' ${h}`,
    `img-src data: blob: ${h}`,
    `font-src data: ${h}`,
    `connect-src ${h}`,
    "form-action 'none'",
  ].join("; ");
}

/** An artifact's policy: its allowed hosts, with run-time code generation. */
export function artifactPolicy(allowedDomains: readonly string[]): string {
  return policyFor(allowedDomains, { allowEval: true });
}

/** The sealed document's own policy: no frames of its own beside the inner one. */
export function sealPolicy(policy: string): string {
  return `${policy}; frame-src 'none'; child-src 'none'`;
}

export function escapeAttribute(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/"/g, "&quot;");
}

export function cspMeta(policy: string): string {
  return `<meta http-equiv="Content-Security-Policy" content="${escapeAttribute(policy)}">`;
}

const META_TAG = /<meta\b(?:[^>"']|"[^"]*"|'[^']*')*>/gi;
const HTTP_EQUIV = /\bhttp-equiv\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+))/i;

/** Removes every meta element that is an http-equiv refresh: a sealed frame never navigates itself. */
export function removeRefreshMetas(text: string): string {
  return text.replace(META_TAG, (tag) => {
    const m = HTTP_EQUIV.exec(tag);
    const value = m ? (m[1] ?? m[2] ?? m[3] ?? "") : "";
    return value.trim().toLowerCase() === "refresh" ? "" : tag;
  });
}

/** The sealed outer document for a text under a policy. */
export function seal(text: string, policy: string): string {
  const inner = cspMeta(policy) + removeRefreshMetas(text);
  return (
    "<!doctype html><html><head>" +
    cspMeta(sealPolicy(policy)) +
    '<meta charset="utf-8"><style>html,body{margin:0;padding:0;height:100%;width:100%;overflow:hidden}iframe{border:0;display:block;width:100%;height:100%}</style></head><body>' +
    `<iframe sandbox="${ARTIFACT_SANDBOX}" srcdoc="${escapeAttribute(inner)}"></iframe></body></html>`
  );
}

/** What `mountSealedFrame` takes for a text sealed under a policy. */
export function sealedDocument(text: string, policy: string): SealedDocument {
  return { html: seal(text, policy), policy: sealPolicy(policy), sandbox: "allow-scripts" };
}
