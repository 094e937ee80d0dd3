// A site built file by file: the plan an agent gives, the shell that renders
// before any planned file lands, and the plan as the agent reads it back.

import type { ArtifactContent } from "../../artifacts/pages/content";
import { sitePathProblem } from "../../artifacts/site";

export interface PlanFile {
  path: string;
  purpose: string;
  provides?: string;
}
export interface Plan {
  files: PlanFile[];
  contracts?: string;
}

const TEXT_FILE = /\.(html?|css|m?js|json|svg|txt|md|xml|csv)$/i;

/** A plan as given, or why it cannot be one. */
export function readPlan(files: unknown, contracts: unknown, entryName = "index.html"): Plan | string {
  if (!Array.isArray(files) || files.length === 0) return "A plan needs at least one file.";
  if (files.length > 24) return `A plan holds at most 24 files; this one has ${files.length}.`;
  const seen = new Set<string>();
  const out: PlanFile[] = [];
  for (const [k, f] of files.entries()) {
    const o = (f ?? {}) as Record<string, unknown>;
    const path = typeof o.path === "string" ? o.path.trim() : "";
    const why = sitePathProblem(path);
    if (why) return `File ${k + 1}: ${why}.`;
    if (path === "index.html" || path === entryName) return `File ${k + 1}: "${path}" is the entry document — the shell is built for you; plan the other files.`;
    if (!TEXT_FILE.test(path)) return `File ${k + 1}: "${path}" is not a text file (html, css, js, mjs, json, svg, txt, md, xml or csv).`;
    if (seen.has(path)) return `File ${k + 1}: "${path}" is listed twice.`;
    seen.add(path);
    const purpose = typeof o.purpose === "string" ? o.purpose.trim() : "";
    if (!purpose) return `File ${k + 1}: "${path}" needs a purpose (one line).`;
    if (purpose.length >= 200 || purpose.includes("\n")) return `File ${k + 1}: the purpose of "${path}" must be one line under 200 characters.`;
    const provides = typeof o.provides === "string" ? o.provides.trim() : undefined;
    if (provides && provides.length > 600) return `File ${k + 1}: "provides" of "${path}" is over 600 characters.`;
    out.push({ path, purpose, ...(provides ? { provides } : {}) });
  }
  if (contracts !== undefined && typeof contracts !== "string") return '"contracts" must be text.';
  if (typeof contracts === "string" && contracts.length > 4000) return `"contracts" is ${contracts.length} characters, over 4000.`;
  return { files: out, ...(typeof contracts === "string" && contracts.trim() ? { contracts: contracts.trim() } : {}) };
}

const escHtml = (t: string) => t.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

/** The entry document a planned site starts from: it renders first, and links each planned stylesheet and script. */
export function shellDocument(title: string, plan: Plan): string {
  const links = plan.files.filter((f) => /\.css$/i.test(f.path)).map((f) => `<link rel="stylesheet" href="${escHtml(f.path)}">`);
  const scripts = plan.files
    .filter((f) => /\.m?js$/i.test(f.path))
    .map((f) => (/\.mjs$/i.test(f.path) ? `<script type="module" src="${escHtml(f.path)}"></script>` : `<script src="${escHtml(f.path)}"></script>`));
  return [
    "<!doctype html>",
    '<html lang="en">',
    `<head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>${escHtml(title)}</title>${links.join("")}</head>`,
    `<body><main id="app"><h1>${escHtml(title)}</h1><p>Building — the shell renders first; styles, data and behaviour arrive as each file lands.</p></main>${scripts.join("")}</body>`,
    "</html>",
  ].join("\n");
}

export function planLines(plan: Plan, files: ArtifactContent["files"], verify: ArtifactContent["verify"]): string {
  const lines = ["BUILD PLAN (files in build order; the entry document is the shell):"];
  plan.files.forEach((f, k) => {
    const have = files?.[f.path];
    const state = have && have.kind === "text" ? `[written, ${have.text.length} chars]` : "[NOT WRITTEN YET]";
    lines.push(`  ${k + 1}. ${f.path} — ${f.purpose} ${state}${f.provides ? ` provides: ${f.provides}` : ""}`);
  });
  if (plan.contracts) lines.push(`CONTRACTS: ${plan.contracts}`);
  if (verify) lines.push(`LAST VERIFY: ${verify.verdict} — ${verify.detail}`);
  return lines.join("\n");
}
