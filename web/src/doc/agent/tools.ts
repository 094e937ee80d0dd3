// The agent's document export and import tools. Exports are written only
// into Downloads, Desktop, Documents or a granted folder, under a slug name;
// imports read only inside those folders. Both answer JSON texts.

import type { DispatchRuntime, ToolEntry } from "../../agent/tools/types";
import type { RegistryRuntime } from "../tools/runtime";
import { saveExportTo, recordPageTrail, recordWorkspaceTrail, safeFileTitle } from "../../store/workspaceFiles";
import { useWorkspaceStore } from "../../store/workspaceStore";
import { localFsReadFile, localFsStat } from "../../commands/files";
import { converterFor, converterForExt } from "../../store/converters";
import { HOME_PAGE_ID, toFileSlug, type LossEntry, type PageMap } from "../export/book";
import { agentFsScope, allowedRoots, defaultFolders, isInside, normalizePath } from "./scope";
import { lastReportShown } from "./report";
import { testSeams } from "../../core/testSeams";

const DEICTIC = /^(this|current|open|the open (document|doc|page)|this (document|doc|page)|the current (document|doc|page)|current (document|doc|page)|open (document|doc|page))$/i;
const DOC_FORMATS: Record<string, "pdf" | "docx" | "md" | "html" | "latex"> = { pdf: "pdf", docx: "docx", md: "md", markdown: "md", html: "html", latex: "latex", tex: "latex" };
const EXT: Record<string, string> = { pdf: "pdf", docx: "docx", md: "md", html: "html", latex: "tex" };

type Answer = Record<string, unknown>;
const answer = (v: Answer) => JSON.stringify(v);

/** Where an export goes: one of the named folders or a granted absolute folder; else the refusal text. */
export async function resolveDestination(raw: unknown): Promise<{ dir: string } | { error: string }> {
  const scope = await agentFsScope();
  const named = defaultFolders(scope.home);
  const v = typeof raw === "string" ? raw.trim() : "";
  const key = v.toLowerCase();
  if (key === "" || key === "downloads" || key === "download") return { dir: named.downloads };
  if (key === "desktop") return { dir: named.desktop };
  if (key === "documents" || key === "docs") return { dir: named.documents };
  if (key === "home" || (v.startsWith("/") && normalizePath(v) === normalizePath(scope.home)))
    return { error: "Halm cannot write directly into your home folder — choose downloads, desktop, documents, or a folder you granted in the Files section." };
  if (v.startsWith("/")) {
    const dir = normalizePath(v);
    if (!dir || !allowedRoots(scope).some((r) => isInside(dir, r)))
      return { error: `"${v}" is not inside a folder you granted — add it in the Files section, or use "downloads", "desktop" or "documents".` };
    return { dir };
  }
  return { error: `unknown destination "${v}" — use "downloads", "desktop", "documents", or an absolute folder path` };
}

function pickPage(refRaw: unknown): { id: string } | { error: string } {
  const s = useWorkspaceStore.getState();
  const ref = typeof refRaw === "string" ? refRaw.trim() : "";
  if (!ref || DEICTIC.test(ref)) return { id: s.currentPackId };
  const matches = s.items.filter((id) => id !== HOME_PAGE_ID && (s.packs[id]?.title ?? "").trim().toLowerCase() === ref.toLowerCase());
  if (matches.length > 1) return { error: `${matches.length} pages are titled "${ref}" — name the page more exactly, or open it and say "this".` };
  if (!matches.length) return { error: `No page is titled "${ref}".` };
  return { id: matches[0] };
}

/** A project's file for a sheet or deck: the title's slug, else the first 8 characters of the page id. */
function projectFileName(title: string, id: string): string {
  return /[a-z0-9]/i.test(title) ? toFileSlug(title) : id.slice(0, 8);
}

/** One page (or, without `pageId`, the whole book) in a document format, with what the format could not carry. */
export async function bytesFor(format: "pdf" | "docx" | "md" | "html" | "latex", ids: string[], pages: PageMap, bookTitle: string, pageId?: string): Promise<{ data: Uint8Array | string; loss: LossEntry[] }> {
  const ex = await import("../export");
  switch (format) {
    case "pdf":
      return ex.exportPdfBytes(ids, pages, bookTitle, pageId).then((r) => ({ data: r.bytes, loss: r.loss }));
    case "docx": {
      const { exportDocxWithLoss } = await import("../export/docx");
      return exportDocxWithLoss(ids, pages, bookTitle, pageId).then((r) => ({ data: r.bytes, loss: r.loss }));
    }
    case "md":
      return { data: ex.exportMarkdown(ids, pages, bookTitle, pageId), loss: [] };
    case "html":
      return { data: ex.exportHtml(ids, pages, bookTitle, pageId), loss: [] };
    case "latex":
      return { data: ex.exportLatex(ids, pages, bookTitle, pageId), loss: [] };
  }
}

export async function agentExport(input: Record<string, unknown>, runtime: DispatchRuntime = {}): Promise<string> {
  try {
    let scope = String(input.scope ?? "pack").toLowerCase();
    if (scope === "page") scope = "pack";
    if (scope === "book") scope = "workspace";
    if (!["pack", "workspace", "project", "report"].includes(scope)) return answer({ ok: false, error: `unknown scope "${scope}" — use "pack", "workspace" or "project"` });
    const dest = await resolveDestination(input.destination);
    if ("error" in dest) return answer({ ok: false, error: dest.error });
    const s = useWorkspaceStore.getState();
    const pages: PageMap = s.packs;
    const ref = input.ref ?? input.doc ?? input.document ?? input.page ?? input.pack ?? input.title ?? input.name;
    // The size of each file written, so the run's outcome can say what it exported.
    const sizes: number[] = [];
    const write = async (name: string, data: Uint8Array | string, format: string, subject: { pageId?: string }) => {
      const path = `${dest.dir}/${name}`;
      await saveExportTo(path, data);
      const bytes = typeof data === "string" ? new TextEncoder().encode(data).length : data.length;
      const row = { dir: "out" as const, door: "agent-export" as const, path, format, bytes, at: Date.now(), ...(runtime.runId ? { runId: runtime.runId } : {}) };
      if (subject.pageId) recordPageTrail(subject.pageId, row);
      else recordWorkspaceTrail(row);
      sizes.push(bytes);
      return path;
    };
    if (scope === "report") {
      const report = lastReportShown();
      if (!report) return answer({ ok: false, error: "There is no report on screen to export." });
      const fmt = DOC_FORMATS[String(input.format ?? "pdf").trim().toLowerCase() || "pdf"];
      if (!fmt) return answer({ ok: false, error: `format "${String(input.format).trim().toLowerCase()}" is not valid for a doc — use pdf, docx, md, or html` });
      const { markdownToTiptap } = await import("../markdown");
      const id = "report";
      const one: PageMap = { [id]: { id, title: report.title, canvasType: "doc", content: markdownToTiptap(report.text) } };
      const { data, loss } = await bytesFor(fmt, [id], one, report.title, id);
      const path = await write(`${toFileSlug(report.title)}.${EXT[fmt]}`, data, EXT[fmt], {});
      return answer({ ok: true, path, format: fmt, ...(loss.length ? { notes: loss.map((l) => l.detail) } : {}) });
    }
    if (scope === "project") {
      const { data, loss } = await bytesFor("pdf", s.items, pages, s.bookTitle);
      const file = await write(`${s.bookTitle.trim() ? toFileSlug(s.bookTitle) : "document"}.pdf`, data, "pdf", {});
      const files = [file];
      const skipped: string[] = [];
      for (const id of s.items.filter((i) => ["sheet", "slides"].includes(pages[i]?.canvasType ?? ""))) {
        const pg = pages[id]!;
        const out = await converterFor(pg.canvasType)?.exportAs?.(pg, undefined);
        if (out && "bytes" in out) files.push(await write(`${projectFileName(pg.title, id)}.${out.ext}`, out.bytes, out.ext, { pageId: id }));
        else skipped.push(`${pg.title || id.slice(0, 8)} (${pg.canvasType === "sheet" ? "spreadsheet" : "deck"}: no exporter yet)`);
      }
      return answer({ ok: true, files, sizes, ...(skipped.length ? { skipped } : {}), ...(loss.length ? { notes: loss.map((l) => l.detail) } : {}) });
    }
    const fmtRaw = String(input.format ?? "pdf").trim().toLowerCase() || "pdf";
    if (scope === "workspace") {
      const fmt = DOC_FORMATS[fmtRaw];
      if (!fmt) return answer({ ok: false, error: `format "${fmtRaw}" is not valid for a doc — use pdf, docx, md, or html` });
      const { data, loss } = await bytesFor(fmt, s.items, pages, s.bookTitle);
      const path = await write(`${s.bookTitle.trim() ? toFileSlug(s.bookTitle) : "document"}.${EXT[fmt]}`, data, EXT[fmt], {});
      return answer({ ok: true, path, bytes: sizes[0], format: fmt, ...(loss.length ? { notes: loss.map((l) => l.detail) } : {}) });
    }
    const picked = pickPage(ref);
    if ("error" in picked) return answer({ ok: false, error: picked.error });
    const page = pages[picked.id];
    if (!page) return answer({ ok: false, error: "No page is open." });
    const kind = page.canvasType ?? "doc";
    const fmtGiven = typeof input.format === "string" && input.format.trim() ? input.format.trim().toLowerCase() : undefined;
    if (kind === "artifact" || kind === "playground") {
      if (fmtGiven && fmtGiven !== "html") return answer({ ok: false, error: `format "${fmtGiven}" is not valid for an artifact — use html` });
      const [{ artifactExportFile }, { skippedMediaNotice }] = await Promise.all([import("../../artifacts/pages/export"), import("../../artifacts/pages/content")]);
      const file = await artifactExportFile(page);
      if ("error" in file) return answer({ ok: false, error: file.error });
      const path = await write(file.fileName, file.html, "html", { pageId: picked.id });
      const note = skippedMediaNotice(file.skipped);
      return answer({ ok: true, path, format: "html", page_id: picked.id, ...(note ? { notes: [note] } : {}) });
    }
    // A spreadsheet or deck named by the agent exports as it stands on screen, so it must be the one open.
    if ((kind === "sheet" || kind === "slides") && picked.id !== s.currentPackId)
      return answer({ ok: false, error: `"${page.title}" is a ${kind === "sheet" ? "spreadsheet" : "deck"} that is not open — open it first, then export it.` });
    if (kind !== "doc") {
      const out = await converterFor(kind)?.exportAs?.(page, fmtGiven);
      if (!out) return answer({ ok: false, error: `"${page.title}" is a ${kind} page; this build exports documents only.` });
      if ("error" in out) return answer({ ok: false, error: out.error });
      const name = out.name ?? `${page.title.trim() ? safeFileTitle(page.title) : kind === "sheet" ? "spreadsheet" : kind}.${out.ext}`;
      const path = await write(name, out.bytes, out.ext, { pageId: picked.id });
      return answer({ ok: true, path, bytes: sizes[0], format: out.ext, page_id: picked.id, ...(out.notes?.length ? { notes: out.notes } : {}) });
    }
    const fmt = DOC_FORMATS[fmtRaw];
    if (!fmt) return answer({ ok: false, error: `format "${fmtRaw}" is not valid for a doc — use pdf, docx, md, or html` });
    const { data, loss } = await bytesFor(fmt, s.items, pages, s.bookTitle, picked.id);
    const path = await write(`${page.title.trim() ? toFileSlug(page.title) : "document"}.${EXT[fmt]}`, data, EXT[fmt], { pageId: picked.id });
    return answer({ ok: true, path, bytes: sizes[0], format: fmt, page_id: picked.id, ...(loss.length ? { notes: loss.map((l) => l.detail) } : {}) });
  } catch (e) {
    return answer({ ok: false, error: e instanceof Error ? e.message : String(e) });
  }
}

export async function agentImport(input: Record<string, unknown>, runtime: DispatchRuntime = {}): Promise<string> {
  const raw = typeof input.path === "string" ? input.path.trim() : "";
  if (!raw) return answer({ ok: false, error: "missing `path` — give an absolute path or file:// URI of the file to import" });
  const path = raw.replace(/^file:\/\//, "");
  const scope = await agentFsScope();
  const norm = normalizePath(path);
  const roots = allowedRoots(scope);
  if (!norm || !roots.some((r) => isInside(norm, r)))
    return answer({ ok: false, error: `"${path}" is outside your granted folders, so it can't be imported. Add its folder in the Files section (or move the file into a granted folder) and try again.`, code: "READ_FAILED" });
  const imp = await import("../import");
  if (imp.isSheetImportPath(norm)) return agentImportWorkbook(norm, roots, input, runtime, imp);
  try {
    imp.installDocumentEngines();
    const fsScope = { scopeRoots: roots };
    let size = 0;
    const result = await imp.importFile(norm, {
      ...imp.defaultImporterDeps,
      stat: async (uri) => {
        const st = await localFsStat(fsScope, uri);
        size = Number(st.size) || 0;
        return st;
      },
      readBase64: (uri) => localFsReadFile(fsScope, uri, "base64"),
    });
    const blocks = result.content.content?.length ?? 0;
    if (!imp.hasContent(result.content)) return answer({ ok: false, error: "Import produced no content — nothing was created." });
    let title = typeof input.title === "string" && input.title.trim() ? input.title.trim() : result.title;
    const landing = imp.landImportedPage(norm.slice(norm.lastIndexOf("/") + 1), title, result.content, {
      chrome: result.chrome,
      pageSetup: result.pageSetup,
      loss: result.loss,
      origin: { door: "agent-import", path: norm, format: result.via, bytes: size },
    }, runtime.runId, input.navigate !== false, "doc", true);
    if (!landing.landed) return answer({ ok: false, error: landing.message ?? "The page could not be created.", code: "WRITE_REFUSED" });
    await goOnFrom(landing.pageId!, runtime, input.navigate !== false);
    title = landing.title ?? title;
    const loss = result.loss ?? [];
    const digest = loss.length ? imp.lossDigest(loss, imp.AGENT_LOSS_BUDGET) : "";
    return answer({
      ok: true,
      page_id: landing.pageId,
      title,
      via: result.via,
      blocks,
      ...(loss.length ? { loss: imp.lossLines(loss), loss_summary: digest } : {}),
      ...(result.warnings.length ? { warnings: result.warnings.slice(0, 5) } : {}),
      receipt: loss.length ? `Imported "${title}" as a new doc (${blocks} block(s), via ${result.via}) — ${digest}` : `Imported "${title}" as a new doc (${blocks} block(s), via ${result.via}).`,
    });
  } catch (e) {
    const err = e as { name?: string; code?: string; message?: string };
    return answer(err.name === "ImportError" ? { ok: false, error: err.message, code: err.code } : { ok: false, error: err.message ?? String(e) });
  }
}

/** The run goes on from the page it imported: bound to it, and, when it was opened, after a moment for it to show. */
async function goOnFrom(pageId: string, runtime: DispatchRuntime, opened: boolean): Promise<void> {
  if (runtime.runId) {
    const { docRuntimeOf } = await import("../tools/runtime");
    docRuntimeOf(runtime as RegistryRuntime).doc?.rebind?.(pageId);
  }
  if (opened) await new Promise((r) => setTimeout(r, 120));
}

/** A workbook path lands as a sheet page through the sheet kind's converter. */
async function agentImportWorkbook(norm: string, roots: string[], input: Record<string, unknown>, runtime: DispatchRuntime, imp: typeof import("../import")): Promise<string> {
  const conv = converterForExt(imp.extensionOf(norm));
  if (!conv?.importDetailed) return answer({ ok: false, error: "Workbook import is not available in this build yet.", code: "FORMAT_UNSUPPORTED" });
  try {
    const fsScope = { scopeRoots: roots };
    const uri = `file://${norm}`;
    const st = await localFsStat(fsScope, uri);
    const size = Number(st.size) || 0;
    if (size > imp.MAX_IMPORT_BYTES) return answer({ ok: false, error: `"${norm}" is too large to import (max 50MB).`, code: "TOO_LARGE" });
    const bytes = Uint8Array.from(atob(await localFsReadFile(fsScope, uri, "base64")), (c) => c.charCodeAt(0));
    const name = norm.slice(norm.lastIndexOf("/") + 1);
    let r: Awaited<ReturnType<NonNullable<typeof conv.importDetailed>>>;
    try {
      r = await conv.importDetailed(name, bytes);
    } catch (e) {
      return answer({ ok: false, error: `Could not read "${norm}" as a workbook: ${e instanceof Error ? e.message : String(e)}`, code: "PARSE_FAILED" });
    }
    let title = typeof input.title === "string" && input.title.trim() ? input.title.trim() : r.title;
    const loss = r.loss as LossEntry[];
    const landing = imp.landImportedPage(name, title, r.content as never, { loss, origin: { door: "agent-import", path: norm, format: "xlsx-import", bytes: size } }, runtime.runId, input.navigate !== false, conv.canvasType);
    if (!landing.landed) return answer({ ok: false, error: landing.message ?? "The page could not be created.", code: "WRITE_REFUSED" });
    await goOnFrom(landing.pageId!, runtime, input.navigate !== false);
    title = landing.title ?? title;
    return answer({
      ok: true,
      page_id: landing.pageId,
      title,
      ...r.facts,
      ...(loss.length ? { loss: imp.lossLines(loss), loss_summary: imp.lossDigest(loss, imp.AGENT_LOSS_BUDGET) } : {}),
      receipt: r.receipt ? r.receipt(title) : `Imported "${title}".`,
    });
  } catch (e) {
    return answer({ ok: false, error: e instanceof Error ? e.message : String(e) });
  }
}

export function docIoToolTable(): ToolEntry[] {
  return [
    {
      def: {
        name: "agent_tools_doc_export_both",
        description:
          "Export a document page (scope pack, the default), the whole workspace as one book (workspace), or every document as one PDF (project) to a file. format: pdf (default), docx, md, html or latex. destination: downloads (default), desktop, documents, or an absolute folder inside a granted folder. ref: the page's title, or \"this\" for the open page.",
        inputSchema: {
          type: "object",
          properties: {
            scope: { type: "string", enum: ["pack", "workspace", "project", "report", "page", "book"] },
            format: { type: "string" },
            destination: { type: "string" },
            ref: { type: "string" },
          },
        },
      },
      dispatch: (input, runtime) => agentExport(input, runtime),
    },
    {
      def: {
        name: "agent_tools_doc_import_both",
        description: "Import a Word, PDF, Markdown or text file from a granted folder as a new document page. path: absolute path or file:// URI (required). title: the page title (default: from the file). navigate: open the page (default true).",
        inputSchema: {
          type: "object",
          properties: { path: { type: "string" }, title: { type: "string" }, navigate: { type: "boolean" } },
          required: ["path"],
        },
      },
      dispatch: (input, runtime) => agentImport(input, runtime),
    },
  ];
}

// What tests take from here; they import it from ./tools.test-support.
declare global {
  interface HalmTestSeams {
    "doc/agent/tools": { projectFileName: typeof projectFileName };
  }
}
testSeams("doc/agent/tools", { projectFileName });
