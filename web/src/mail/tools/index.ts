// The mail tools the assistant and named agents call: search, fetch, thread,
// folders, the attachment reader, the headed send (the compose overlay),
// draft edits and the headless send, plus the recent exports `trail` names.

import type { MailMessage } from "../../commands/email";
import { localFsReadFile, localFsStat } from "../../commands/files";
import { projectFileRead } from "../../commands/projects";
import { errorText, isShell } from "../../core/shell";
import { recordActivity } from "../../core/activity";
import { toast } from "../../core/toast";
import { encodeBase64 as toBase64 } from "../../store/media";
import { agentFsScope, allowedRoots, isInside, normalizePath } from "../../doc/agent/scope";
import { autoModeOn, consentAsker, NO_CARD } from "../../agent/tools/consent";
import type { DispatchRuntime, ToolDef, ToolEntry, ToolOutput } from "../../agent/tools/types";
import { networkMode } from "../../net/posture";
import { useWorkspaceStore } from "../../store/workspaceStore";
import { converterFor } from "../../store/converters";
import type { TrailRow } from "../../store/workspaceFiles";
import { activeMailAccount, noMailAccountText } from "../accounts";
import { getMessage, getThread, listFolders, searchFolder, sendDraft, splitAddresses } from "../client";
import { compose, useCompose } from "../compose";
import {
  agentNameProblem,
  applyDraftEdits,
  attachmentClaim,
  contentAnswer,
  firstChars,
  htmlToText,
  invalidAgentName,
  refsAnswer,
  safeFileName,
  sendsAsHtml,
  stripAgentTags,
  T,
  UNBACKED_CLAIM,
  unbackedClaimText,
  withFooter,
  type DraftEdit,
} from "./answers";
import { DATA_LINE, matchAttachment, readAttachment, type ReaderDeps } from "./reader";

export const OFFLINE_SEND = "(email send is unavailable — the app is in OFFLINE mode. Nothing leaves this machine; switch to Online to send.)";

const str = (v: unknown) => (typeof v === "string" ? v.trim() : typeof v === "number" ? String(v) : "");
const folderOf = (i: Record<string, unknown>) => str(i.folder) || "INBOX";
const intOf = (v: unknown, d: number) => (typeof v === "number" && Number.isInteger(v) && v >= 0 ? v : typeof v === "string" && /^\d+$/.test(v) ? +v : d);

/** One line per read or send, in the host log and the activity log; Bcc never by address, bodies never. */
export function logMailUse(tool: string, parts: { agent?: string; folder?: string; uid?: string; query?: string; to?: string; cc?: string; bcc?: string }): string {
  const bits = [`agent=${parts.agent || "assistant"}`];
  if (parts.folder) bits.push(`folder=${parts.folder}`);
  if (parts.uid) bits.push(`uid=${parts.uid}`);
  if (parts.query !== undefined) bits.push(`query=${JSON.stringify(firstChars(parts.query, 100))}`);
  if (parts.to) bits.push(`to=${parts.to}`);
  if (parts.cc) bits.push(`cc=${parts.cc}`);
  if (parts.bcc) bits.push("bcc=<redacted>");
  const line = `[mail-tools] ${tool} ${bits.join(" ")}`;
  console.info(line);
  recordActivity({ category: "agent", label: tool, source: parts.agent || "assistant", detail: line });
  return line;
}

function needAgent(tool: string, i: Record<string, unknown>): string | null {
  const why = agentNameProblem(i.agent_name);
  return why ? invalidAgentName(tool, why) : null;
}

function noAccount(tool: string): string | null {
  return activeMailAccount() ? null : `(${tool}: ${noMailAccountText()})`;
}

const failed = (tool: string, e: unknown) => `(${tool} failed: ${errorText(e)})`;

// ---- reads

export async function searchTool(i: Record<string, unknown>): Promise<string> {
  const query = typeof i.query === "string" ? i.query : "";
  if (!query.trim()) return `(${T.search}: missing \`query\`)`;
  const bad = needAgent(T.search, i) ?? noAccount(T.search);
  if (bad) return bad;
  const folder = folderOf(i);
  const offset = intOf(i.offset, 0);
  const limit = Math.max(1, intOf(i.limit, 50));
  logMailUse(T.search, { agent: str(i.agent_name), folder, query });
  let r;
  try {
    r = await searchFolder(query, folder, offset, limit, true);
  } catch (e) {
    return failed(T.search, e);
  }
  if (r.total > 0 && r.total <= 5 && r.threads.length === r.total - Math.min(offset, r.total)) {
    try {
      const read = await Promise.all(r.threads.map((t) => getMessage(folder, t.id)));
      if (read.every((m) => m && m.id)) return contentAnswer(read, { total: r.total, offset, returned: read.length });
    } catch {
      // a failed read answers the references instead
    }
  }
  return refsAnswer(r.threads, r.total, offset);
}

export async function fetchTool(i: Record<string, unknown>): Promise<string> {
  const uid = str(i.uid) || str(i.id);
  if (!uid) return `(${T.fetch}: missing \`uid\`)`;
  const bad = needAgent(T.fetch, i) ?? noAccount(T.fetch);
  if (bad) return bad;
  const folder = folderOf(i);
  logMailUse(T.fetch, { agent: str(i.agent_name), folder, uid });
  let m: MailMessage | null;
  try {
    m = await getMessage(folder, uid);
  } catch (e) {
    if (/not found/i.test(errorText(e))) m = null;
    else return failed(T.fetch, e);
  }
  if (!m || !m.id) return `(${T.fetch}: no message for that uid)`;
  return contentAnswer([m]);
}

export async function threadTool(i: Record<string, unknown>): Promise<string> {
  const uid = str(i.uid) || str(i.id);
  if (!uid) return `(${T.thread}: missing \`uid\`)`;
  const bad = needAgent(T.thread, i) ?? noAccount(T.thread);
  if (bad) return bad;
  const folder = folderOf(i);
  logMailUse(T.thread, { agent: str(i.agent_name), folder, uid });
  try {
    const msgs = await getThread(folder, uid);
    const oldest = [...msgs].sort((a, b) => Date.parse(a.date) - Date.parse(b.date));
    return contentAnswer(oldest);
  } catch (e) {
    return failed(T.thread, e);
  }
}

export async function foldersTool(i: Record<string, unknown>): Promise<string> {
  if (networkMode() === "offline") return OFFLINE_SEND;
  const bad = needAgent(T.folders, i);
  if (bad) return bad;
  if (!isShell()) return `(${T.folders}: only supported in the desktop build right now)`;
  const none = noAccount(T.folders);
  if (none) return none;
  logMailUse(T.folders, { agent: str(i.agent_name) });
  try {
    const list = await listFolders();
    return JSON.stringify(list.map((f) => ({ name: f.name, delimiter: f.delimiter, attributes: f.attributes })));
  } catch (e) {
    return failed(T.folders, e);
  }
}

// ---- attachments

const readerDeps: () => Promise<Omit<ReaderDeps, "modelSeesImages">> = async () => ({
  workbookWindow: async (bytes, opts) => (await (await import("../../sheets")).loadSheetWindow()).renderWorkbook(bytes, opts),
  readDeck: async (bytes) => (await (await (await import("../../slides")).loadPptxReader()).importPptx(bytes)).model.slides,
});

export async function attachmentTool(i: Record<string, unknown>, rt: DispatchRuntime = {}): Promise<ToolOutput> {
  const uid = str(i.uid);
  if (!uid) return `(${T.attachment}: missing \`uid\`)`;
  const bad = needAgent(T.attachment, i) ?? noAccount(T.attachment);
  if (bad) return bad;
  const filename = str(i.filename);
  const contentId = str(i.content_id);
  if (!filename && !contentId) return `(${T.attachment}: pass the attachment's \`filename\` (or \`content_id\`) exactly as the mail read listed it)`;
  const folder = folderOf(i);
  logMailUse(T.attachment, { agent: str(i.agent_name), folder, uid });
  let m: MailMessage | null = null;
  try {
    m = await getMessage(folder, uid);
  } catch (e) {
    if (!/not found/i.test(errorText(e))) return failed(T.attachment, e);
  }
  if (!m || !m.id) return `(${T.attachment}: no message for uid ${uid} in "${folder}")`;
  const att = matchAttachment(m, filename || undefined, contentId || undefined);
  if ("refused" in att) return { message: `${att.refused}: ${att.text}` };
  const w = await readAttachment(att, i, { ...(await readerDeps()), modelSeesImages: rt.modelSeesImages === true });
  if ("refused" in w) return { message: `${w.refused}: ${w.text}` };
  const text = `${w.receipt}\n${DATA_LINE}\n\n${w.body}`;
  if (w.images?.length) return { message: text, blocks: w.images.map((im) => ({ type: "image" as const, mime: im.mediaType as "image/png", data: im.dataBase64 })) };
  return text;
}

// ---- attachment specs of the sends

export interface OutAttachment {
  filename: string;
  mimeType: string;
  contentBase64: string;
}

const MIME_BY_EXT: Record<string, string> = {
  pdf: "application/pdf",
  docx: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  md: "text/markdown",
  html: "text/html",
  pptx: "application/vnd.openxmlformats-officedocument.presentationml.presentation",
  xlsx: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
  csv: "text/csv",
};
export const mimeOfName = (name: string) => MIME_BY_EXT[name.slice(name.lastIndexOf(".") + 1).toLowerCase()] ?? "application/octet-stream";

const FORMATS: Record<string, { formats: string[]; noun: string }> = {
  sheet: { formats: ["xlsx", "csv"], noun: "a spreadsheet" },
  slides: { formats: ["pptx", "md"], noun: "a deck" },
  doc: { formats: ["pdf", "docx", "md", "html"], noun: "a doc" },
};

const orList = (xs: string[]) => (xs.length > 2 ? `${xs.slice(0, -1).join(", ")}, or ${xs[xs.length - 1]}` : xs.join(" or "));

/** An id for a trail row (rows carry none): its time in base 36 and its door. */
export const trailIdOf = (r: Pick<TrailRow, "at" | "door">) => `${r.at.toString(36)}-${r.door}`;

const rowsOf = (t: unknown): TrailRow[] => {
  const rows = (t as { rows?: unknown } | undefined)?.rows;
  return Array.isArray(rows) ? (rows as TrailRow[]) : [];
};

/** The workspace's trail rows and its pages' (a page exported by the export tool lands in the page's trail). */
function workspaceTrail(): TrailRow[] {
  const s = useWorkspaceStore.getState();
  return [...rowsOf(s.trail), ...Object.values((s.packTrails ?? {}) as Record<string, unknown>).flatMap(rowsOf)];
}

/** The newest export rows that record a path, at most 20. */
export function recentExports(rows: readonly TrailRow[] = workspaceTrail()): Array<{ id: string; door: string; format: string; bytes: number; file: string; at: string }> {
  return rows
    .filter((r) => r.dir === "out" && typeof r.path === "string" && r.path)
    .sort((a, b) => b.at - a.at)
    .slice(0, 20)
    .map((r) => ({ id: trailIdOf(r), door: r.door, format: r.format, bytes: r.bytes, file: r.path!.slice(r.path!.lastIndexOf("/") + 1), at: new Date(r.at).toISOString() }));
}

export interface SpecDeps {
  trail: () => readonly TrailRow[];
  exportRoots: () => Promise<string[]>;
  stat: (roots: string[], uri: string) => Promise<{ kind: string; size: number }>;
  read: (roots: string[], uri: string) => Promise<string>;
  files: () => ReadonlyArray<{ id: string; name: string; mime: string; ext: string; docId: string }>;
  readFile: (docId: string, id: string, ext: string) => Promise<string>;
  page: (id: string) => { kind: string; title: string } | null;
  /** A page of the workspace in one of its kind's formats, and what the format could not carry. */
  exportPage: (id: string, kind: string, format: string) => Promise<{ bytes: Uint8Array | string; notes: string[] }>;
}

export const defaultSpecDeps: SpecDeps = {
  trail: workspaceTrail,
  exportRoots: async () => allowedRoots(await agentFsScope()),
  stat: (roots, uri) => localFsStat({ scopeRoots: roots }, uri),
  read: (roots, uri) => localFsReadFile({ scopeRoots: roots }, uri, "base64"),
  files: () => (useWorkspaceStore.getState().files ?? []) as ReturnType<SpecDeps["files"]>,
  readFile: async (docId, id, ext) => {
    const v = (await projectFileRead(docId, id, ext)) as unknown;
    return typeof v === "string" ? v : toBase64(Uint8Array.from(v as number[]));
  },
  page: (id) => {
    const p = useWorkspaceStore.getState().packs[id] as { canvasType?: string; title?: string } | undefined;
    return p ? { kind: p.canvasType ?? "doc", title: p.title ?? "" } : null;
  },
  exportPage: async (id, kind, format) => {
    const s = useWorkspaceStore.getState();
    const page = s.packs[id];
    if (!page) throw new Error(`no document with id "${id}"`);
    if (kind === "doc") {
      const { data, loss } = await (await import("../../doc/agent/tools")).bytesFor(format as "pdf", s.items, s.packs, s.bookTitle, id);
      return { bytes: data, notes: loss.map((l) => l.detail) };
    }
    const out = await converterFor(kind)?.exportAs?.(page, format);
    if (!out) throw new Error(`a ${kind} page has no exporter here`);
    if ("error" in out) throw new Error(out.error);
    return { bytes: out.bytes, notes: out.notes ?? [] };
  },
};

/** Resolves the `attachments` of a send; any error stops the send. */
export async function resolveAttachments(v: unknown, deps: SpecDeps = defaultSpecDeps): Promise<{ files: OutAttachment[]; notes: string[]; errors: string[] }> {
  const out = { files: [] as OutAttachment[], notes: [] as string[], errors: [] as string[] };
  if (v === undefined || v === null) return out;
  if (!Array.isArray(v)) {
    out.errors.push("attachments must be an array of {doc_id, format?}, {file} or {trail}");
    return out;
  }
  for (const raw of v) {
    const e = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
    const given = typeof e.filename === "string" ? safeFileName(e.filename, "") : "";
    if (typeof e.doc_id === "string" && e.doc_id) {
      const page = deps.page(e.doc_id);
      if (!page) {
        out.errors.push(`no document with id "${e.doc_id}"`);
        continue;
      }
      const rule = FORMATS[page.kind] ?? FORMATS.doc!;
      const format = typeof e.format === "string" && e.format ? e.format.toLowerCase() : rule.formats[0]!;
      if (!rule.formats.includes(format)) {
        out.errors.push(`format "${format}" is not valid for ${rule.noun} — use ${orList(rule.formats)}`);
        continue;
      }
      try {
        const x = await deps.exportPage(e.doc_id, page.kind, format);
        // A title is not a path: its slashes stay in the name as dashes.
        const stem = given ? (given.lastIndexOf(".") > 0 ? given.slice(0, given.lastIndexOf(".")) : given) : page.title.replace(/[\\/]+/g, "-").trim();
        const name = `${safeFileName(stem)}.${format}`;
        const bytes = typeof x.bytes === "string" ? new TextEncoder().encode(x.bytes) : x.bytes;
        out.files.push({ filename: name, mimeType: mimeOfName(name), contentBase64: toBase64(bytes) });
        if (x.notes.length) out.notes.push(`${name}: ${x.notes.join("; ")}`);
      } catch (err) {
        out.errors.push(`"${page.title || e.doc_id}" could not be exported as ${format} — ${errorText(err)}`);
      }
      continue;
    }
    if (typeof e.file === "string" && e.file) {
      const files = deps.files();
      const f = files.find((x) => x.id === e.file) ?? files.find((x) => x.name === e.file) ?? files.find((x) => x.name.toLowerCase() === (e.file as string).toLowerCase());
      if (!f) {
        const recent = files.slice(-8).map((x) => x.name);
        out.errors.push(`no uploaded file matching "${e.file}" — recent files: ${recent.length ? recent.join(", ") : "(none uploaded)"}`);
        continue;
      }
      try {
        const b64 = await deps.readFile(f.docId, f.id, f.ext);
        const name = given ? withExt(given, f.name) : safeFileName(f.name);
        out.files.push({ filename: name, mimeType: f.mime || mimeOfName(name), contentBase64: b64 });
      } catch (err) {
        out.errors.push(`uploaded file "${f.name}" could not be read — ${errorText(err)}`);
      }
      continue;
    }
    if (typeof e.trail === "string" && e.trail) {
      const r = await trailFile(e.trail, given, deps);
      if ("error" in r) out.errors.push(r.error);
      else {
        out.files.push(r.file);
        if (r.note) out.notes.push(r.note);
      }
      continue;
    }
    out.errors.push(`attachment needs doc_id (a Halm document), file (an uploaded file), or trail (the id of an exported file from ${T.trail})`);
  }
  return out;
}

const withExt = (name: string, from: string) => {
  const ext = from.lastIndexOf(".") > 0 ? from.slice(from.lastIndexOf(".")) : "";
  const stem = name.lastIndexOf(".") > 0 ? name.slice(0, name.lastIndexOf(".")) : name;
  return `${stem}${ext}`;
};

async function trailFile(id: string, given: string, deps: SpecDeps): Promise<{ file: OutAttachment; note?: string } | { error: string }> {
  const row = deps.trail().find((r) => trailIdOf(r) === id);
  if (!row) return { error: `no trail row with id "${id}" — list them with ${T.trail} and pass an id from that answer (the id, never a path)` };
  if (row.dir !== "out") return { error: `trail row "${id}" is an import, not an export — only files the program exported can be attached (scope)` };
  const path = row.path ? normalizePath(row.path) : null;
  if (!path) return { error: `trail row "${id}" records no path, so there is no file to attach (existence)` };
  const folder = path.slice(0, path.lastIndexOf("/")) || "/";
  const roots = await deps.exportRoots();
  const inRoots = roots.filter((r) => isInside(folder, r));
  if (!inRoots.length) return { error: `"${path}" is no longer inside a granted export folder (scope)` };
  const uri = `file://${path}`;
  let st: { kind: string; size: number };
  try {
    st = await deps.stat(inRoots, uri);
  } catch (err) {
    const msg = errorText(err);
    return { error: /denied|permission|scope|outside/i.test(msg) ? `"${path}" cannot be read — ${msg} (permission)` : `"${path}" no longer exists — ${msg} (existence)` };
  }
  if (st.kind !== "file") return { error: `"${path}" is no longer a file (existence)` };
  let note: string | undefined;
  if (typeof row.bytes === "number" && row.bytes > 0) {
    if (Number(st.size) !== row.bytes) return { error: `"${path}" is ${st.size} bytes now, not the ${row.bytes} the export recorded — it changed since it was exported (size)` };
  } else note = `"${path}": identity verified by EXISTENCE only — the trail row records no byte count`;
  let b64: string;
  try {
    b64 = await deps.read(inRoots, uri);
  } catch (err) {
    return { error: `"${path}" could not be read — ${errorText(err)} (read)` };
  }
  const base = path.slice(path.lastIndexOf("/") + 1);
  const name = given ? withExt(given, base) : safeFileName(base);
  return { file: { filename: name, mimeType: mimeOfName(name), contentBase64: b64 }, ...(note ? { note } : {}) };
}

// ---- sends

function sendFields(i: Record<string, unknown>) {
  return {
    to: splitAddresses(i.to).text,
    cc: splitAddresses(i.cc).text,
    bcc: splitAddresses(i.bcc).text,
    subject: typeof i.subject === "string" ? i.subject : "",
    body: typeof i.body === "string" ? i.body : "",
  };
}

function missing(tool: string, f: { to: string; subject: string; body: string }): string | null {
  if (!f.to) return `(${tool}: missing recipient address)`;
  if (!f.subject.trim()) return `(${tool}: missing subject)`;
  if (!f.body.trim()) return `(${tool}: missing body)`;
  return null;
}

const claimRefusal = (body: string, attached: number): Refusal | null => {
  if (attached > 0) return null;
  const phrase = attachmentClaim(body);
  return phrase ? { message: `${UNBACKED_CLAIM}: ${unbackedClaimText(phrase)}` } : null;
};
type Refusal = { message: string };

const specDeps: SpecDeps = defaultSpecDeps;

export async function sendHeadedTool(i: Record<string, unknown>, rt: DispatchRuntime = {}): Promise<ToolOutput> {
  if (networkMode() === "offline") return OFFLINE_SEND;
  const f = sendFields(i);
  const miss = missing(T.send, f);
  if (miss) return miss;
  const none = noAccount(T.send);
  if (none) return none;
  const att = await resolveAttachments(i.attachments, specDeps);
  if (att.errors.length) return `(email not prepared — attachment error: ${att.errors.join("; ")})`;
  const claim = claimRefusal(f.body, att.files.length);
  if (claim) return claim;
  const fidelity = att.notes.length ? ` Attachment fidelity: ${att.notes.join("; ")}.` : "";
  if (i.send_now === true && autoModeOn()) {
    const send = async (): Promise<string> => {
      logMailUse(T.send, { agent: "assistant", to: f.to, cc: f.cc, bcc: f.bcc });
      try {
        await sendDraft({ to: f.to, cc: f.cc, bcc: f.bcc, subject: f.subject, bodyText: f.body, attachments: att.files });
      } catch (e) {
        return `(${T.send} auto-mode failed: ${errorText(e)})`;
      }
      toast(`Email sent to ${f.to}`, 4000);
      return `Sent email (auto-mode): to=${f.to}, subject="${[...f.subject].slice(0, 60).join("")}…", body ${f.body.length} chars.${fidelity}`;
    };
    // Auto mode covers reversible in-app writes only: a send is asked on the card.
    const ask = consentAsker();
    if (!ask) return NO_CARD(T.send);
    const entry = mailToolTable().find((e) => e.def.name === T.send)!;
    const names = att.files.map((a) => a.filename);
    return ask({
      runId: rt.runId ?? null,
      tool: {
        name: T.send,
        description: `Sends an email now — To: ${f.to}${f.cc ? `; Cc: ${f.cc}` : ""}${f.bcc ? `; Bcc: ${f.bcc}` : ""}; Subject: "${f.subject}"; ${names.length ? `attachments: ${names.join(", ")}` : "no attachments"}. Body:\n${f.body}`,
        inputSchema: entry.def.inputSchema,
      },
      args: i,
      signal: rt.signal,
      restage: async () => ({ refused: "this email is fixed on the card — ask the assistant to change it" }),
      dispatch: () => send(),
    });
  }
  compose({ mode: "new", to: f.to, cc: f.cc, bcc: f.bcc, subject: f.subject, body: f.body, inReplyTo: "", references: "", attachments: att.files });
  useCompose.setState({ runId: rt.runId ?? null });
  const names = att.files.map((a) => a.filename).join(", ");
  return `Opened compose overlay: To=${f.to}, Subject="${[...f.subject].slice(0, 60).join("")}", Body=${f.body.length} chars with ${att.files.length} attachment(s): ${names}. User must click Send to actually send.${fidelity}`;
}

export async function sendHeadlessTool(i: Record<string, unknown>): Promise<ToolOutput> {
  if (networkMode() === "offline") return OFFLINE_SEND;
  const bad = needAgent(T.sendNow, i);
  if (bad) return bad;
  const agent = str(i.agent_name);
  const f = sendFields(i);
  f.subject = stripAgentTags(f.subject);
  const miss = missing(T.sendNow, f);
  if (miss) return miss;
  const none = noAccount(T.sendNow);
  if (none) return none;
  const att = await resolveAttachments(i.attachments, specDeps);
  if (att.errors.length) return `(${T.sendNow}: attachment error — ${att.errors.join("; ")})`;
  const claim = claimRefusal(sendsAsHtml(f.body, i.format) ? htmlToText(f.body) : f.body, att.files.length);
  if (claim) return claim;
  const html = sendsAsHtml(f.body, i.format);
  const bodyHtml = html ? withFooter(f.body, agent, true) : "";
  const bodyText = html ? withFooter(htmlToText(f.body), agent, false) : withFooter(f.body, agent, false);
  logMailUse(T.sendNow, { agent, to: f.to, cc: f.cc, bcc: f.bcc });
  try {
    await sendDraft({ to: f.to, cc: f.cc, bcc: f.bcc, subject: f.subject, bodyText, bodyHtml, xHalmAgent: agent, attachments: att.files });
  } catch (e) {
    return failed(T.sendNow, e);
  }
  return `Sent email autonomously: to=${f.to}, subject="${[...f.subject].slice(0, 80).join("")}…", from agent "${agent}". Footer + X-Halm-Agent header stamped${html ? "; sent as HTML" : ""}.`;
}

export function editDraftTool(i: Record<string, unknown>): string {
  const d = useCompose.getState().draft;
  if (!d) return `(no email draft is open — draft one first with ${T.send}, then edit it)`;
  let edits: DraftEdit[] = [];
  if (Array.isArray(i.edits)) edits = i.edits as DraftEdit[];
  else if (typeof i.old_string === "string") edits = [{ old_string: i.old_string, new_string: typeof i.new_string === "string" ? i.new_string : "" }];
  if (!edits.length) return `(${T.editDraft} needs old_string/new_string, or an edits[] of {old_string,new_string})`;
  const r = applyDraftEdits(d.body, edits);
  if (!r.applied) return `(no edits applied — ${r.skipped.join("; ")})`;
  useCompose.setState((s) => (s.draft ? { draft: { ...s.draft, body: r.body } } : s));
  return `Applied ${r.applied} edit(s) to the email draft.${r.skipped.length ? ` (skipped: ${r.skipped.join("; ")})` : ""}`;
}

// ---- the table

const S = (type: string, description: string) => ({ type, description });
const AGENT = { agent_name: S("string", "your agent name (for the mail log; printable ASCII, at most 64 chars)") };
const FOLDER = { folder: S("string", 'IMAP folder (default "INBOX")') };
const ATTACHMENTS = {
  attachments: {
    type: "array",
    description: "files to attach: {doc_id, format?, filename?} (a page exported in place), {file, filename?} (an uploaded file) or {trail, filename?} (an id from agent_tools_trail_recent_both)",
    items: { type: "object" },
  },
};
const def = (name: string, description: string, properties: ToolDef["inputSchema"]["properties"], required?: string[], mode?: ToolDef["mode"]): ToolDef => ({
  name,
  description,
  inputSchema: { type: "object", properties, ...(required ? { required } : {}) },
  ...(mode ? { mode } : {}),
});

export function mailToolTable(): ToolEntry[] {
  return [
    {
      def: def(
        T.search,
        'Search the mailbox with a complete IMAP SEARCH expression (e.g. FROM "ann" SINCE 1-Dec-2026). A small match set (≤5) is read for you ("read_content"); otherwise you get REFERENCES ("matched_refs") whose previews are cut — fetch a ref to know what it says.',
        { query: S("string", "IMAP SEARCH expression, sent verbatim"), ...FOLDER, offset: S("number", "default 0"), limit: S("number", "default 50"), ...AGENT },
        ["query", "agent_name"],
      ),
      dispatch: (i) => searchTool(i),
    },
    {
      def: def(T.fetch, "Read one message by uid (the `id` of a search ref): its full body and its attachment handles.", { uid: S("string", "the message uid"), ...FOLDER, ...AGENT }, ["uid", "agent_name"]),
      dispatch: (i) => fetchTool(i),
    },
    {
      def: def(T.thread, "Read every message of a message's thread, oldest first.", { uid: S("string", "a message uid of the thread"), ...FOLDER, ...AGENT }, ["uid", "agent_name"]),
      dispatch: (i) => threadTool(i),
    },
    {
      def: def(T.folders, "List the mailbox's folders.", { ...AGENT }, ["agent_name"]),
      dispatch: (i) => foldersTool(i),
    },
    {
      def: def(
        T.attachment,
        "Read one window of one attachment of a message (PDF pages, Word as Markdown, one sheet of a workbook from a row, up to 10 slides, an image, or text). The answer says how to get the next window.",
        {
          uid: S("string", "the message uid"),
          ...FOLDER,
          filename: S("string", "the attachment's filename as the read listed it"),
          content_id: S("string", "or its content id"),
          from_page: S("number", "PDF page or slide to start at (1-based)"),
          sheet: S("number", "workbook sheet number (1-based)"),
          from_row: S("number", "first row (workbook) or data row (CSV/TSV), 1-based"),
          offset: S("number", "character offset (Word, text)"),
          mode: { type: "string", enum: ["text", "pages"], description: "PDF as text (default) or page images" },
          ...AGENT,
        },
        ["uid", "agent_name"],
      ),
      dispatch: (i, rt) => attachmentTool(i, rt),
    },
    {
      def: def(
        T.send,
        "Draft an email in the compose overlay for the user to send (with send_now in Auto mode it is sent once the user approves).",
        { to: S("string", "recipients"), subject: S("string", "subject"), body: S("string", "plain-text body"), cc: S("string", "cc"), bcc: S("string", "bcc"), send_now: S("boolean", "send at once (Auto mode only)"), ...ATTACHMENTS },
        ["to", "subject", "body"],
      ),
      dispatch: (i, rt) => sendHeadedTool(i, rt),
      // It asks on the card itself, only when it would send: opening compose leaves the send to the user.
      consent: { kind: "own" },
    },
    {
      def: def(
        T.sendNow,
        "Send an email at once, stamped with your agent name (footer and X-Halm-Agent header).",
        { to: S("string", "recipients"), subject: S("string", "subject"), body: S("string", "body"), ...AGENT, format: { type: "string", enum: ["text", "html"], description: "default: text unless the body is HTML" }, cc: S("string", "cc"), bcc: S("string", "bcc"), ...ATTACHMENTS },
        ["to", "subject", "body", "agent_name"],
      ),
      dispatch: (i) => sendHeadlessTool(i),
    },
    {
      def: def(
        T.editDraft,
        "Edit the open email draft by exact text replacement.",
        { old_string: S("string", "text to replace (must occur exactly once)"), new_string: S("string", "replacement"), edits: { type: "array", description: "several {old_string, new_string}", items: { type: "object" } } },
      ),
      dispatch: (i) => editDraftTool(i),
    },
    {
      def: def(T.trail, "The newest files this workspace exported (id, door, format, bytes, file name) — pass an id as an email attachment {trail}.", {}, undefined, "both"),
      dispatch: () => JSON.stringify({ exports: recentExports() }),
    },
  ];
}
