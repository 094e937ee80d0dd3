// Bot files: an agent packaged as ".bot.json" for sharing. An imported agent
// starts with no toolbox, no grants and never the system tier, so a file from
// someone else cannot bring standing consent with it.

import { fnv1a } from "../ai/embeddings";
import { pickFile } from "../ops/pickFile";
import { saveExport } from "../store/workspaceFiles";
import { agentById, createAgent, type Agent, type AgentCorpus } from "./store";

export const BOT_SCHEMA_VERSION = 1;
export const BOT_KIND = "halm-bot";
/** Bot files larger than this are refused before they are parsed. */
export const BOT_FILE_MAX_BYTES = 1024 * 1024;

const KNOWN_FIELDS = new Set([
  "version",
  "kind",
  "name",
  "instructions",
  "mode",
  "appTags",
  "callable",
  "callableInterface",
  "concurrency",
  "corpus",
  "welcomeMessage",
  "suggestedQuestions",
  "exposeMcp",
  "exportedAt",
]);

export function exportBotJson(agentId: string, now = new Date()): string {
  const a = agentById(agentId);
  if (!a) throw new Error(`exportBotJson: no agent ${agentId}`);
  const corpus = a.corpus && a.corpus.mode !== "none" ? { mode: a.corpus.mode, ...(a.corpus.mode === "linked" ? { source: a.corpus.source } : {}) } : { mode: "none" };
  const file = {
    version: BOT_SCHEMA_VERSION,
    kind: BOT_KIND,
    name: a.name,
    instructions: a.instructions,
    mode: a.mode ?? "autonomous",
    appTags: a.appTags ?? [],
    callable: !!a.callable,
    callableInterface: a.callableInterface ?? "",
    concurrency: a.concurrency ?? "parallel",
    corpus,
    welcomeMessage: a.welcomeMessage ?? "",
    suggestedQuestions: a.suggestedQuestions ?? [],
    exposeMcp: !!a.exposeMcp,
    exportedAt: now.toISOString(),
  };
  return JSON.stringify(file, null, 2);
}

/** "<name as lower-case letters, digits and hyphens, at most 60>.bot.json". */
export function botFileName(name: string): string {
  const base = name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 60)
    .replace(/-+$/, "");
  return `${base || "bot"}.bot.json`;
}

export interface ImportResult {
  agent: Agent;
  hasCorpus: boolean;
  suggestedFolder: string | null;
  unknownFields: string[];
}

export function importBotJson(text: string): ImportResult {
  if (new TextEncoder().encode(text).length > BOT_FILE_MAX_BYTES) throw new Error("importBotJson: file is over 1 MiB — refused unparsed");
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch (e) {
    throw new Error(`importBotJson: invalid JSON — ${e instanceof Error ? e.message : String(e)}`);
  }
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) throw new Error("importBotJson: payload must be a JSON object");
  const o = raw as Record<string, unknown>;
  if (o.kind !== BOT_KIND) throw new Error(`importBotJson: expected kind "${BOT_KIND}", found ${JSON.stringify(o.kind ?? null)}`);
  if (o.version !== BOT_SCHEMA_VERSION)
    throw new Error(`importBotJson: schema version ${String(o.version)} not supported (this build expects v${BOT_SCHEMA_VERSION}). Update Halm, or ask the bot's author to re-export.`);
  const name = typeof o.name === "string" ? o.name.trim() : "";
  if (!name) throw new Error("importBotJson: missing or empty `name`");
  if (typeof o.instructions !== "string" || !o.instructions.trim()) throw new Error("importBotJson: missing `instructions`");
  let corpus: AgentCorpus | undefined;
  const c = o.corpus as Record<string, unknown> | undefined;
  if (c && typeof c === "object") {
    if (c.mode === "linked" && typeof c.source === "string") corpus = { mode: "linked", source: c.source };
    else if (c.mode === "owned") corpus = { mode: "owned" };
    else if (c.mode === "none") corpus = { mode: "none" };
    else if (typeof c.folder === "string" && c.folder) corpus = { mode: "linked", source: c.folder };
  }
  const strings = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : undefined);
  const agent = createAgent({
    name,
    instructions: o.instructions,
    origin: "imported",
    mode: o.mode === "chat" || o.mode === "autonomous" ? o.mode : undefined,
    concurrency: o.concurrency === "parallel" || o.concurrency === "single-flight" ? o.concurrency : undefined,
    appTags: strings(o.appTags),
    callable: o.callable === true,
    callableInterface: typeof o.callableInterface === "string" ? o.callableInterface : undefined,
    welcomeMessage: typeof o.welcomeMessage === "string" ? o.welcomeMessage : undefined,
    suggestedQuestions: strings(o.suggestedQuestions),
    corpus,
  });
  return {
    agent,
    hasCorpus: !!corpus && corpus.mode !== "none",
    suggestedFolder: corpus?.mode === "linked" ? corpus.source ?? null : null,
    unknownFields: Object.keys(o).filter((k) => !KNOWN_FIELDS.has(k)),
  };
}

// ---- the hub's agent id

/** The name's slug (at most 40, else "bot") + "-" + a 4-character base-36 hash of the local id. */
export function hubAgentId(name: string, localId: string): string {
  const slug =
    name
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, "-")
      .replace(/^-+|-+$/g, "")
      .slice(0, 40)
      .replace(/-+$/, "") || "bot";
  return `${slug}-${(fnv1a(localId) % 36 ** 4).toString(36).padStart(4, "0")}`;
}

// ---- the sharing doors

/** Saves the agent's bot file through the export door; answers the path, "web" or null when cancelled. */
export async function downloadBotJson(agentId: string): Promise<string | "web" | null> {
  const a = agentById(agentId);
  if (!a) throw new Error(`downloadBotJson: no agent ${agentId}`);
  return saveExport(exportBotJson(agentId), botFileName(a.name), "application/json", { door: "bot-share", subject: "pack", format: "bot.json" });
}

/** Picks a bot file and imports it; null when nothing was picked. A file over 1 MiB is refused before it is read as text. */
export async function pickAndImportBotJson(): Promise<ImportResult | null> {
  const picked = await pickFile([{ name: "Halm bot", extensions: ["json"] }]);
  if (!picked) return null;
  if (picked.bytes.length > BOT_FILE_MAX_BYTES) throw new Error("importBotJson: file is over 1 MiB — refused unparsed");
  return importBotJson(new TextDecoder().decode(picked.bytes));
}

/** "Imported "<name>"" with what the file carried and what was left out. */
export function importSummary(r: ImportResult): string {
  return (
    `Imported "${r.agent.name}" — no toolbox yet: pick its tools on the Agents canvas` +
    (r.hasCorpus ? `; it had a corpus${r.suggestedFolder ? ` (suggested folder: ${r.suggestedFolder})` : ""} — attach one to ground it` : "") +
    (r.unknownFields.length ? `; unknown fields ignored: ${r.unknownFields.join(", ")}` : "")
  );
}
