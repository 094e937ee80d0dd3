// One research project as the page drives it: the folder, state and history
// live in the core; this object keeps the rules (statuses, anchors, commits
// with trailers, the judge) and reports what changed to its listeners.

import * as P from "../commands/projects";
import type { ProjectStateJson, SectionStateJson, SectionStatus } from "../commands/projects";
import { buildTimeline, checkpointCommitMessage, costSummary, editCommitMessage, minorCommitMessage, parseHistory, type HistoryEvent, researchCommitMessage, oneLine, type TimelineEntry } from "./history";
import { exportProject, pandocFormatAvailable, type ExportReceipt } from "./export";
import { exportFormat, outsideFormat, type ExportFormatId } from "./exportPaths";
import { deterministicChecks, JUDGE_SYSTEM, judgePrompt, parseJudgeAnswer, verdict } from "./judge";
import { briefText, isDisabled, projectIdOf, randomBase36, readBrief, rollup, sectionState, subjectGist, type Brief } from "./model";
import { contextBlock, PROFILES, researchPrompt, researchSystem, searchQuery, sourcesJson, type DepthProfile, type SearchHit } from "./prompt";
import { sweep } from "./replies";
import { costOf, PIECE_INSTRUCTION, roundTools, runRound, type Pricing } from "./round";
import type { ModelAdapter } from "../ai/types";
import type { CaptureResult } from "../artifacts/capture";
import { writeProjectArtifact } from "../artifacts/pages/project";
import { recordPageTrail } from "../store/workspaceFiles";
import { anchorHeadings, anchorLine, changedSections, patchSection, placeAnchor, retitleSections, sectionContent, splitSource, unanchoredPieces, withPieces, wordsOf } from "./source";
import { judgeThresholds, loadTemplate, parseTemplate, sectionsInOrder, type ResearchTemplate, type TemplateSection, type TemplateStore } from "./template";

/** The model and search seams a project needs (the hub in the app, fakes in tests). */
export interface ResearchServices {
  /** One whole answer from the hub's text model; null when the hub is not the provider. */
  hubText(): { complete(req: { system: string; user: string; maxTokens: number; signal?: AbortSignal }): Promise<string> } | null;
  /** The hub's model as the research round's agent turn calls it; null when the hub is not the provider. */
  hubModel(): ModelAdapter | null;
  /** What that model's tokens cost, when known. */
  price?(adapter: ModelAdapter): Promise<Pricing | null>;
  search(query: string, limit: number): Promise<SearchHit[]>;
  now(): number;
  log(message: string): void;
  /** A piece's PNG snapshot; without it pieces are written without one. */
  capture?(id: string, html: string): Promise<CaptureResult>;
}

export type ProjectEvent =
  | { type: "researchStarted" | "researchCompleted" | "rubricValidated" | "sourceChanged" | "editCommitted" | "briefChanged" | "renamed" | "rollupChanged" | "runCompleted" | "templateChanged"; sectionId?: string }
  | { type: "exportCompleted"; receipt: ExportReceipt }
  | { type: "researchFailed"; sectionId: string; message: string }
  | { type: "researchText"; sectionId: string; text: string }
  | { type: "contextChanged"; file: string }
  | { type: "error"; message: string };

export const QUIET_VALIDATION_MS = 4000;

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class DocProject {
  private listeners = new Set<(e: ProjectEvent) => void>();
  private quietTimer: ReturnType<typeof setTimeout> | null = null;
  private quietSections = new Set<string>();

  private constructor(
    readonly folder: string,
    public name: string,
    readonly templateRef: string,
    public template: ResearchTemplate,
    public state: ProjectStateJson,
    private readonly services: ResearchServices,
  ) {}

  static async create(folder: string, ref: string, opts: { brief?: string; instructions?: string; modules?: string }, store: TemplateStore | null, services: ResearchServices): Promise<DocProject> {
    const loaded = await loadTemplate(ref, store);
    const name = folder.replace(/[\\/]+$/, "").split(/[\\/]/).pop() ?? "";
    const id = projectIdOf(name, () => randomBase36(8));
    const info = await P.projectCreate(folder, {
      templateId: loaded.template.id,
      templateYaml: loaded.yaml,
      projectName: name,
      projectId: id,
      templateRef: loaded.ref,
      sections: loaded.template.sections.map((s) => ({ id: s.id, title: s.title, order: s.order })),
      ...(opts.brief !== undefined ? { brief: opts.brief } : {}),
      ...(opts.modules !== undefined ? { modules: opts.modules } : {}),
      ...(opts.instructions !== undefined ? { instructions: opts.instructions } : {}),
    });
    const p = new DocProject(info.folderPath, info.name, info.templateRef, loaded.template, info.state, services);
    await p.record("project.created", { template: loaded.ref, sections: loaded.template.sections.length });
    return p;
  }

  /**
   * A project from a file, converted by the page's file importer. The imported
   * text is the source: a heading that names a section gets its anchor, and a
   * section the text does not name gets none until it is researched.
   */
  static async importFile(
    file: { name: string; bytes: Uint8Array },
    folder: string,
    ref: string,
    store: TemplateStore | null,
    services: ResearchServices,
  ): Promise<DocProject> {
    const { importBytesToMarkdown } = await import("../doc/import/importer");
    const imported = await importBytesToMarkdown(file.bytes, file.name);
    const p = await DocProject.create(folder, ref, {}, store, services);
    const { text, anchored } = anchorHeadings(imported.markdown.replace(/\s+$/, ""), p.sections());
    await P.projectWriteSource(p.folder, `# ${p.name}\n\n${text}\n`);
    for (const sec of p.template.sections) {
      const st = p.sectionState(sec.id);
      p.state.sections[sec.id] = { ...st, anchor: { ...st.anchor, presentInSource: anchored.includes(sec.id) } };
    }
    await p.flush();
    await p.record("project.imported", { source: file.name, via: imported.via, ...(imported.warnings.length ? { warnings: imported.warnings } : {}) });
    await p.commit(minorCommitMessage(`Imported: ${file.name}`, "project.imported"));
    return p;
  }

  /** The project folder that holds a path (the folder itself or anything inside it); null when none does. */
  static findRoot(anyPath: string): Promise<string | null> {
    return P.projectFindRoot(anyPath);
  }

  static async open(folder: string, services: ResearchServices): Promise<DocProject> {
    const info = await P.projectOpen(folder);
    return new DocProject(info.folderPath, info.name, info.templateRef, parseTemplate(info.templateYaml), info.state, services);
  }

  on(listener: (e: ProjectEvent) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private emit(e: ProjectEvent): void {
    for (const l of this.listeners) l(e);
  }

  sections(): TemplateSection[] {
    return sectionsInOrder(this.template);
  }
  sectionState(id: string): SectionStateJson {
    return sectionState(this.state, id);
  }
  rollup() {
    return rollup(this.template, this.state);
  }
  isReady(): boolean {
    return this.rollup().overallStatus === "ready";
  }

  // ---- history and commits never fail an operation

  private async record(event: string, fields: Record<string, unknown> = {}): Promise<void> {
    try {
      await P.projectHistoryAppend(this.folder, JSON.stringify({ ts: this.services.now(), event, ...fields }));
    } catch (e) {
      this.services.log(`[project] history append failed: ${errorText(e)}`);
    }
  }

  private async commit(message: string): Promise<string | null> {
    try {
      return await P.projectGitCommit(this.folder, message);
    } catch (e) {
      this.services.log(`[project] commit failed: ${errorText(e)}`);
      return null;
    }
  }

  private async setStatus(id: string, status: SectionStatus, patch: Partial<SectionStateJson> = {}): Promise<void> {
    const before = this.sectionState(id);
    this.state.sections[id] = { ...before, ...patch, status };
    if (before.status !== status) await this.record("section.status_changed", { sectionId: id, from: before.status, to: status });
    await this.flush();
  }

  private async flush(): Promise<void> {
    this.state.rollup = this.rollup();
    this.state.updatedAt = this.services.now();
    try {
      await P.projectWriteState(this.folder, this.state);
    } catch (e) {
      this.emit({ type: "error", message: `state flush failed: ${errorText(e)}` });
    }
    this.emit({ type: "rollupChanged" });
  }

  private section(id: string): TemplateSection {
    const s = this.template.sections.find((x) => x.id === id);
    if (!s) throw new Error(`section not in template: ${id}`);
    return s;
  }

  // ---- source

  readSource(): Promise<string> {
    return P.projectReadSource(this.folder);
  }
  async readSectionContent(id: string): Promise<string | null> {
    return sectionContent(await this.readSource(), id);
  }
  async patchSection(id: string, content: string): Promise<void> {
    await P.projectWriteSource(this.folder, patchSection(await this.readSource(), id, content));
    this.emit({ type: "sourceChanged", sectionId: id });
  }

  /**
   * Replaces one section's text under its heading as an edit: the section goes
   * stale, the edit is committed, and the section is checked after a quiet spell.
   */
  async editSection(id: string, markdown: string, o: { origin: string; detail?: string }): Promise<string[]> {
    const section = this.section(id);
    const body = markdown.replace(/^## .*\n+/, "");
    return this.writeSourceEdited(patchSection(await this.readSource(), id, `## ${section.title}\n\n${body}`), { origin: o.origin, detail: o.detail ?? section.title });
  }

  /** Gives sections new titles: the heading under each one's anchor follows. */
  async renameSectionTitles(titles: Record<string, string>): Promise<string[]> {
    const { text, changed } = retitleSections(await this.readSource(), titles);
    if (changed.length) {
      await P.projectWriteSource(this.folder, text);
      for (const id of changed) this.emit({ type: "sourceChanged", sectionId: id });
    }
    return changed;
  }

  /** Gives a section the source lacks (an imported text that did not name it) its anchor, in template order. */
  private async ensureAnchor(id: string): Promise<void> {
    const source = await this.readSource();
    const next = placeAnchor(source, id, this.section(id).title, this.sections().map((s) => s.id));
    if (next !== source) await P.projectWriteSource(this.folder, next);
  }

  /** Checks every required section; a failed check is logged and the others go on. */
  async validateAll(): Promise<void> {
    for (const sec of this.sections()) {
      if (!sec.required || isDisabled(this.sectionState(sec.id))) continue;
      try {
        await this.validate(sec.id);
      } catch (e) {
        this.services.log(`[project] validation of ${sec.id} failed: ${errorText(e)}`);
      }
    }
  }

  /** A user's or an agent's edit of the whole text: changed sections go stale and are checked after a quiet spell. */
  async writeSourceEdited(text: string, o: { origin: string; detail?: string; validate?: boolean } = { origin: "user" }): Promise<string[]> {
    const before = await this.readSource();
    await P.projectWriteSource(this.folder, text);
    const changed = changedSections(before, text);
    for (const id of changed) {
      const s = this.sectionState(id);
      if (this.template.sections.some((t) => t.id === id) && s.status !== "researching" && s.status !== "pending") await this.setStatus(id, "stale");
      await this.record("section.staled", { sectionId: id });
    }
    const titles = changed.map((id) => this.template.sections.find((s) => s.id === id)?.title ?? id);
    const summary = o.detail?.trim() || (titles.length ? titles.join(", ") : "document");
    await this.commit(editCommitMessage({ summary, origin: o.origin.replace(/[^a-z0-9_-]/gi, "") || "user", sections: changed }));
    this.emit({ type: "editCommitted" });
    if (o.validate !== false && changed.length) this.scheduleValidation(changed);
    return changed;
  }

  private scheduleValidation(ids: string[]): void {
    for (const id of ids) this.quietSections.add(id);
    if (this.quietTimer !== null) clearTimeout(this.quietTimer);
    this.quietTimer = setTimeout(() => {
      this.quietTimer = null;
      const due = [...this.quietSections];
      this.quietSections.clear();
      void (async () => {
        for (const id of due) {
          const st = this.sectionState(id).status;
          if (st === "researching" || st === "pending" || !this.template.sections.some((s) => s.id === id)) continue;
          try {
            await this.validate(id);
          } catch (e) {
            this.services.log(`[project] validation of ${id} failed: ${errorText(e)}`);
          }
        }
      })();
    }, QUIET_VALIDATION_MS);
  }

  // ---- the research round

  async runResearch(id: string, o: { prompt?: string; signal?: AbortSignal; profile?: DepthProfile } = {}): Promise<void> {
    const section = this.section(id);
    const profile = PROFILES[o.profile ?? "deep"];
    const started = this.services.now();
    const adapter = this.services.hubModel();
    await this.setStatus(id, "researching");
    this.emit({ type: "researchStarted", sectionId: id });
    await this.record("section.research.start", {
      sectionId: id,
      prompt: o.prompt ?? `auto-research ${section.title}`,
      model: adapter ? adapter.model ?? adapter.name : null,
      tools: roundTools(profile).map((t) => t.name),
    });
    try {
      if (!adapter) throw new Error("Research requires the Zanu Hub provider.");
      const briefMd = await P.projectReadFile(this.folder, "PROJECT.md").catch(() => "");
      const brief = readBrief(briefMd, { name: this.name, template: this.template });
      const query = searchQuery({ projectName: this.name, section, subjectGist: subjectGist(brief.subject), extra: o.prompt });
      const results = (await this.services.search(query, profile.searchLimit).catch(() => [] as SearchHit[])).slice(0, profile.searchLimit);
      const contextFiles: Array<{ name: string; text: string }> = [];
      for (const f of await P.projectListDir(this.folder, "context").catch(() => [] as string[]))
        contextFiles.push({ name: f, text: await P.projectReadFile(this.folder, `context/${f}`).catch(() => "") });
      if (o.signal?.aborted) throw new DOMException("cancelled", "AbortError");
      const round = await runRound({
        adapter,
        system: researchSystem(results.length, profile.pieceTool ? PIECE_INSTRUCTION : ""),
        prompt: researchPrompt({ section, templateName: this.template.name, projectName: this.name, subject: brief.subject, context: contextBlock(briefMd, contextFiles), extra: o.prompt, results }),
        profile,
        firstResults: results.length,
        searchLimit: profile.searchLimit,
        tools: {
          search: (q, limit) => this.services.search(q, limit),
          writePiece: (title, html) => this.writePiece(id, title, html),
        },
        ...(o.signal ? { signal: o.signal } : {}),
        onText: (text) => this.emit({ type: "researchText", sectionId: id, text }),
      });
      if (o.signal?.aborted) throw new DOMException("cancelled", "AbortError");
      if (!round.text) throw new Error(`the research round produced no section text (stopped: ${round.stoppedReason})`);
      const sources = [...results, ...round.found.filter((h, i, all) => !results.some((r) => r.url === h.url) && all.findIndex((x) => x.url === h.url) === i)];
      const text = withPieces(round.text, round.pieces);
      await this.ensureAnchor(id);
      await this.patchSection(id, `## ${section.title}\n\n${text}`);
      const fetchedAt = new Date(this.services.now()).toISOString();
      await P.projectWriteFile(this.folder, `research/${id}-sources.json`, sourcesJson(sources, fetchedAt));
      const wordsAdded = wordsOf(round.text);
      const durationMs = this.services.now() - started;
      const price = await (this.services.price?.(adapter) ?? Promise.resolve(null)).catch(() => null);
      const costUsd = costOf(round.usage, price);
      await this.setStatus(id, "drafted", {
        lastResearchedAt: this.services.now(),
        wordsAdded,
        sources: sources.map((r) => r.url),
        artifacts: round.pieces,
        anchor: { ...this.sectionState(id).anchor, presentInSource: true },
      });
      await this.record("section.research.complete", { sectionId: id, wordsAdded, sourcesUsed: sources.length, artifacts: round.pieces, durationMs, costUsd });
      await this.commit(researchCommitMessage({ title: section.title, sectionId: id, wordsAdded, sourcesUsed: sources.length, artifacts: round.pieces, durationMs }));
      this.emit({ type: "researchCompleted", sectionId: id });
    } catch (e) {
      if (o.signal?.aborted) {
        await this.setStatus(id, "pending");
        await this.record("section.research.cancelled", { sectionId: id });
        this.emit({ type: "researchFailed", sectionId: id, message: "cancelled" });
        return;
      }
      const message = errorText(e);
      await this.setStatus(id, "failed", { lastError: { ts: this.services.now(), message, retryable: true } });
      await this.record("section.research.failed", { sectionId: id, message });
      this.emit({ type: "researchFailed", sectionId: id, message });
      throw e;
    }
  }

  /**
   * Writes a piece into the project's artifacts for a section, with its
   * snapshot beside it and a history record; answers its path under the folder.
   */
  async writePiece(sectionId: string, title: string, html: string): Promise<string> {
    return (await this.writePieceFiles(sectionId, title, html)).file;
  }

  private async writePieceFiles(sectionId: string, title: string, html: string): Promise<{ file: string; png: string | null }> {
    this.section(sectionId);
    const capture = this.services.capture ?? (async () => ({ ok: false as const, kind: "headless" as const, reason: "this project is open without a window to take snapshots in" }));
    const r = await writeProjectArtifact({ folder: this.folder, sectionId, title, html }, { capture, now: () => this.services.now() });
    if (!r.ok) throw new Error(r.error);
    return { file: r.file, png: r.png };
  }

  /** A piece's HTML, by its file under "artifacts/" (plain file names only). */
  readArtifact(file: string): Promise<string> {
    const name = file.replace(/^artifacts\//, "");
    if (!/^[A-Za-z0-9._-]+\.html$/.test(name) || name.startsWith(".")) return Promise.reject(new Error(`not a piece file: ${file}`));
    return P.projectReadFile(this.folder, `artifacts/${name}`);
  }

  /** The piece tool outside a round: the piece is written and embedded at the end of the section, under its title when it has a snapshot. */
  async addPiece(sectionId: string, title: string, html: string): Promise<string> {
    const section = this.section(sectionId);
    const { file, png } = await this.writePieceFiles(sectionId, title, html);
    await this.ensureAnchor(sectionId);
    const content = (await this.readSectionContent(sectionId)) ?? `## ${section.title}\n`;
    const line = `<!-- halm:artifact=${file} -->`;
    const embedded = withPieces(content.replace(/\s+$/, ""), [file]);
    await this.patchSection(sectionId, png ? embedded.replace(line, `${line}\n![${oneLine(title).replace(/[[\]]/g, "")}](${png})`) : embedded);
    const st = this.sectionState(sectionId);
    this.state.sections[sectionId] = { ...st, artifacts: [...(st.artifacts ?? []), file] };
    await this.flush();
    await this.commit(minorCommitMessage(`piece ${oneLine(title)} in ${section.title}`, "artifact.written"));
    return file;
  }

  private async savedSources(id: string): Promise<Array<{ url: string; title: string }>> {
    try {
      const v = JSON.parse(await P.projectReadFile(this.folder, `research/${id}-sources.json`)) as unknown;
      return Array.isArray(v) ? v.filter((x): x is { url: string; title: string } => typeof x?.url === "string").map((x) => ({ url: x.url, title: String(x.title ?? "") })) : [];
    } catch {
      return [];
    }
  }

  /** The judge: a failed deterministic check leaves the section drafted with what is missing. */
  async validate(id: string): Promise<SectionStatus> {
    const section = this.section(id);
    await this.setStatus(id, "validating");
    const content = (await this.readSectionContent(id)) ?? "";
    const body = content.replace(/^## .*\n/, "");
    const sources = await this.savedSources(id);
    const det = deterministicChecks(section, body, sources.map((s) => s.url));
    let status: SectionStatus;
    let rubric: SectionStateJson["rubric"];
    if (!det.passes) {
      status = "drafted";
      rubric = { completeness: 0, groundedness: 0, passesDeterministic: false, missing: det.missing };
    } else {
      const hub = this.services.hubText();
      if (!hub) {
        await this.setStatus(id, "drafted");
        throw new Error("Rubric judge requires the Zanu Hub provider.");
      }
      const scores = parseJudgeAnswer(await hub.complete({ system: JUDGE_SYSTEM, user: judgePrompt(section, body, sources), maxTokens: 800 }));
      status = verdict(scores, judgeThresholds(this.template, section), det);
      rubric = { completeness: scores.completeness, groundedness: scores.groundedness, passesDeterministic: true, missing: scores.missing };
    }
    await this.setStatus(id, status, { rubric, lastValidatedAt: this.services.now() });
    await this.record("section.validate", { sectionId: id, status, ...rubric });
    this.emit({ type: "rubricValidated", sectionId: id });
    return status;
  }

  // ---- brief and name

  async readBrief(): Promise<Brief> {
    const text = await P.projectReadFile(this.folder, "PROJECT.md").catch(() => "");
    return readBrief(text, { name: this.name, template: this.template });
  }

  async writeBrief(b: { subject: string; templateBrief: string }): Promise<void> {
    await P.projectWriteFile(this.folder, "PROJECT.md", briefText({ name: this.name, ...b }));
    await this.record("brief.updated", { subject: Array.from(b.subject).slice(0, 200).join("") });
    await this.commit(minorCommitMessage("brief", "brief.updated"));
    this.emit({ type: "briefChanged" });
  }

  async rename(next: string): Promise<void> {
    const name = next.trim();
    if (!name || name === this.name) return;
    const record = JSON.parse(await P.projectReadFile(this.folder, ".halm/project.json")) as Record<string, unknown>;
    record.name = name;
    await P.projectWriteFile(this.folder, ".halm/project.json", `${JSON.stringify(record, null, 2)}\n`);
    const brief = await this.readBrief();
    this.name = name;
    await P.projectWriteFile(this.folder, "PROJECT.md", briefText({ ...brief, name }));
    await this.record("project.renamed", { name });
    await this.commit(minorCommitMessage(`renamed to ${oneLine(name)}`, "project.renamed"));
    this.emit({ type: "renamed" });
  }

  // ---- exports and the timeline

  /**
   * Exports and records it; `fromOutside` reads "pdf" as the publishing PDF,
   * with the quick one standing in. The file is noted in the trail of the page
   * it was exported from.
   */
  async export(format: string, o: { pastRun?: { oid: string; label: string }; fromOutside?: boolean; pageId?: string; runId?: string } = {}): Promise<ExportReceipt> {
    let id = format as ExportFormatId;
    let note: string | undefined;
    if (o.fromOutside) {
      const pdf = exportFormat("pdf-pandoc");
      const can = format === "pdf" && pdf ? (await pandocFormatAvailable(this.folder, pdf)).ok : false;
      ({ format: id, note } = outsideFormat(format, can));
    }
    const receipt = await exportProject({
      folder: this.folder,
      projectName: this.name,
      format: id,
      pieceImage: (file) => this.pieceSnapshot(file),
      ...(o.pastRun ? { pastRun: o.pastRun } : {}),
      ...(note ? { note } : {}),
    });
    await this.record("export.complete", {
      format: receipt.format,
      outputPath: receipt.outputPath,
      via: receipt.via,
      bytes: receipt.bytes,
      ...(o.pastRun ? { atOid: o.pastRun.oid, atLabel: o.pastRun.label } : {}),
      verification: receipt.verification,
    });
    if (o.pageId) {
      const refused = recordPageTrail(o.pageId, {
        dir: "out",
        door: "project-outputs",
        path: `${this.folder}/${receipt.outputPath}`,
        format: exportFormat(receipt.format)?.extension ?? receipt.format,
        bytes: receipt.bytes,
        at: this.services.now(),
        ...(o.runId ? { runId: o.runId } : {}),
      });
      if (refused) this.services.log(`[project] export not noted in the trail: ${refused}`);
    }
    this.emit({ type: "exportCompleted", receipt });
    return receipt;
  }

  /**
   * A piece's snapshot as a PNG data URL: the saved "artifacts/<name>.png", else
   * one taken now from the piece's HTML and saved beside it.
   */
  private async pieceSnapshot(file: string): Promise<string | null> {
    const png = file.replace(/\.html$/, ".png");
    let bytes = await P.projectReadFileBytes(this.folder, png).catch(() => null);
    if (!bytes?.length) {
      const { captureArtifactPng } = await import("../artifacts/capture");
      const shot = await captureArtifactPng({ artifactId: file, html: await this.readArtifact(file), origin: "user" });
      if (!shot.ok) {
        this.services.log(`[project] no snapshot of ${file}: ${shot.reason}`);
        return null;
      }
      bytes = Uint8Array.from(atob(shot.pngBase64), (c) => c.charCodeAt(0));
      await P.projectWriteFileBytes(this.folder, png, bytes);
    }
    let bin = "";
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return `data:image/png;base64,${btoa(bin)}`;
  }

  /**
   * Adds a file to the project's context, which every round reads. The name
   * is kept to one plain file name, so it cannot reach outside "context/".
   */
  async addContextFile(name: string, text: string): Promise<string> {
    const base = (name.split(/[\\/]/).pop() ?? "").replace(/[^A-Za-z0-9._ -]+/g, "-").replace(/^[.\s]+/, "").trim().slice(0, 100);
    if (!base) throw new Error(`not a usable file name: ${name}`);
    const file = /\.[A-Za-z0-9]+$/.test(base) ? base : `${base}.md`;
    await P.projectWriteFile(this.folder, `context/${file}`, text);
    if (!this.state.context.includes(file)) this.state.context = [...this.state.context, file];
    await this.flush();
    await this.record("context.added", { file });
    await this.commit(minorCommitMessage(`context: ${oneLine(file)}`, "context.added"));
    this.emit({ type: "contextChanged", file });
    return `context/${file}`;
  }

  /** Puts the whole project back as it was at a commit, as a new commit; the state and outline are read again. */
  async restore(oid: string): Promise<string> {
    if (this.template.sections.some((s) => this.sectionState(s.id).status === "researching"))
      throw new Error("a research run is in progress — cancel it or let it finish before restoring");
    const made = await P.projectGitRestore(this.folder, oid);
    const [yaml, state] = await Promise.all([P.projectReadTemplate(this.folder), P.projectReadState(this.folder)]);
    const before = JSON.stringify(this.template);
    this.template = parseTemplate(yaml);
    this.state = state;
    if (JSON.stringify(this.template) !== before) this.emit({ type: "templateChanged" });
    this.emit({ type: "sourceChanged" });
    this.emit({ type: "rollupChanged" });
    return made;
  }

  /** What changed per section between two commits (an older run first). */
  diffRuns(fromOid: string, toOid: string) {
    return P.projectDiffRuns(this.folder, fromOid, toOid);
  }

  /** Names the current commit as a checkpoint. */
  async checkpoint(name: string): Promise<void> {
    const label = name.trim();
    if (!label) throw new Error("a checkpoint needs a name");
    const [head] = await P.projectGitLog(this.folder, 1);
    if (!head) throw new Error("nothing is committed yet");
    await P.projectGitTag(this.folder, head.oid, label, `Manual checkpoint: ${oneLine(label)}`);
  }

  async timeline(limit = 500): Promise<TimelineEntry[]> {
    const [log, tags] = await Promise.all([P.projectGitLog(this.folder, limit), P.projectGitListRunTags(this.folder)]);
    return buildTimeline(log, tags);
  }

  async history(limit = 100) {
    return parseHistory(await P.projectHistoryReadRecent(this.folder, limit));
  }

  /** One section's history events, oldest first. */
  async sectionHistory(id: string, limit = 1000): Promise<HistoryEvent[]> {
    this.section(id);
    return (await this.history(limit)).filter((e): e is HistoryEvent => !("parseError" in e) && e.sectionId === id);
  }

  async costSummary() {
    return costSummary(await this.history(10_000));
  }

  /** Researches every runnable section in dependency order, checks each, and tags the run. */
  async runSweep(o: { signal?: AbortSignal; onProgress?: (line: string) => void } = {}): Promise<string> {
    const sections = this.sweepSections();
    const runnable = sections.filter((s) => !s.disabled && ["pending", "failed", "stale"].includes(s.status));
    await this.record("run.start", { planned: runnable.map((s) => s.id), skipped: sections.filter((s) => !runnable.includes(s)).map((s) => s.id) });
    let i = 0;
    const result = await sweep(
      sections,
      async (id) => {
        i++;
        const title = this.section(id).title;
        o.onProgress?.(`Researching ${i}/${runnable.length}: ${title}`);
        try {
          await this.runResearch(id, o.signal ? { signal: o.signal } : {});
          // a cancelled round has put its section back to pending: nothing to check
          if (o.signal?.aborted) return this.sectionState(id).status;
          o.onProgress?.(`Checking ${i}/${runnable.length}: ${title}`);
          await this.validate(id).catch((e: unknown) => this.services.log(`[project] judge failed for ${id}: ${errorText(e)}`));
          o.onProgress?.("✓ Finished");
        } catch {
          o.onProgress?.("⚠ Failed");
        }
        return this.sectionState(id).status;
      },
      () => o.signal?.aborted === true,
    );
    // a round cancelled part-way put its section back to pending: it did not run
    const ran = result.ran.filter((id) => !(result.cancelled && this.sectionState(id).status === "pending"));
    const count = (st: SectionStatus) => ran.filter((id) => this.sectionState(id).status === st).length;
    if (result.cancelled) await this.record("run.cancelled", { completed: ran.length });
    let verification = "";
    if (ran.length) {
      const source = await this.readSource();
      const bad = ran.filter((id) => {
        const c = sectionContent(source, id);
        return c === null || c.replace(/^## .*\n/, "").trim() === "" || unanchoredPieces(c, this.sectionState(id).artifacts ?? []).length > 0;
      });
      verification = bad.length ? `verification: ${bad.length} section(s) missing from source.md (${bad.join(", ")})` : `verified: ${ran.length} section(s) read back from source.md`;
      await this.record("run.complete", { ready: count("ready"), drafted: count("drafted"), failed: count("failed"), blocked: result.blocked.length, verification });
      try {
        await P.projectGitTagRunEnd(this.folder);
      } catch (e) {
        this.services.log(`[runHistory] run tag failed (research is unaffected): ${errorText(e)}`);
      }
      this.emit({ type: "runCompleted" });
    }
    const parts: string[] = [];
    if (result.cancelled) parts.push("cancelled");
    if (count("ready")) parts.push(`${count("ready")} ready`);
    if (count("drafted")) parts.push(`${count("drafted")} drafted`);
    if (count("failed")) parts.push(`${count("failed")} failed (retryable)`);
    if (result.blocked.length && !result.cancelled) parts.push(`${result.blocked.length} blocked on dependencies`);
    const summary = parts.length ? parts.join(", ") : "nothing to research";
    return verification ? `${summary} — ${verification}` : summary;
  }

  /**
   * Lands a new outline: the source is re-arranged in the new order keeping the
   * text of the sections kept, the template replaced, removed sections' state
   * dropped, new and re-researched sections pending.
   */
  async applyOutline(o: { template: ResearchTemplate; yaml: string; keep: string[]; reResearch: string[]; reason: string }): Promise<void> {
    if (this.template.sections.some((s) => this.sectionState(s.id).status === "researching"))
      throw new Error("a research run is in progress — cancel it or let it finish before re-planning");
    const next = o.template;
    const kept = (id: string) => o.keep.includes(id) && !o.reResearch.includes(id);
    const parts = splitSource(await this.readSource());
    const head = parts.find((p) => p.id === null)?.content ?? "";
    const body = sectionsInOrder(next).map((sec) => {
      const old = parts.find((p) => p.id === sec.id);
      return `${anchorLine(sec.id)}\n${old && kept(sec.id) ? old.content.replace(/\s+$/, "") + "\n" : `## ${sec.title}\n\n_pending — click Research to fill_\n`}`;
    });
    await P.projectWriteSource(this.folder, [head.replace(/\s+$/, "") + "\n", ...body].join("\n"));
    const { added, removed } = await this.replaceTemplate(o.yaml);
    // a kept section the new outline renames keeps its text under the new title
    await this.renameSectionTitles(Object.fromEntries(this.template.sections.filter((s) => kept(s.id)).map((s) => [s.id, s.title])));
    const reResearched = o.reResearch.filter((id) => this.template.sections.some((s) => s.id === id));
    for (const id of reResearched) this.state.sections[id] = { status: "pending", anchor: { presentInSource: true }, sources: [] };
    await this.flush();
    await this.record("outline.replanned", { added, removed, reResearched, reason: o.reason });
    await this.commit(checkpointCommitMessage(`re-planned outline (+${added.length} −${removed.length} ↻${reResearched.length}) — ${o.reason}`, "outline.replanned", "major"));
    this.emit({ type: "sourceChanged" });
  }

  /**
   * Puts a new template in place: the state of sections it no longer has is
   * dropped and its new sections start pending. The source is left to the caller.
   */
  async replaceTemplate(yaml: string): Promise<{ added: string[]; removed: string[] }> {
    const next = parseTemplate(yaml);
    const oldVersion = this.template.version;
    await P.projectWriteFile(this.folder, "template.yaml", yaml);
    const ids = new Set(next.sections.map((s) => s.id));
    const removed = Object.keys(this.state.sections).filter((id) => !ids.has(id));
    for (const id of removed) delete this.state.sections[id];
    const added = next.sections.filter((s) => !this.template.sections.some((t) => t.id === s.id)).map((s) => s.id);
    this.template = next;
    this.state.templateId = next.id;
    for (const id of added) this.state.sections[id] = { status: "pending", anchor: { presentInSource: true }, sources: [] };
    await this.flush();
    await this.record("template.updated", { oldVersion, newVersion: next.version });
    this.emit({ type: "templateChanged" });
    return { added, removed };
  }

  /** Every researched section goes stale, so the next sweep researches it again. */
  async markAllStale(): Promise<void> {
    for (const sec of this.template.sections) {
      const st = this.sectionState(sec.id);
      if (isDisabled(st) || st.status === "pending" || st.status === "researching") continue;
      await this.setStatus(sec.id, "stale");
      await this.record("section.staled", { sectionId: sec.id });
    }
  }

  async setDisabled(id: string, disabled: boolean): Promise<void> {
    this.section(id);
    const s = this.sectionState(id);
    this.state.sections[id] = { ...s, userOverrides: { ...(s.userOverrides ?? {}), disabled } };
    await this.flush();
  }

  /** Sections a sweep may take, in order (disabled ones are reported as skipped by the caller). */
  sweepSections() {
    return this.sections().map((s) => ({ id: s.id, order: s.order, dependsOn: s.dependsOn ?? [], disabled: isDisabled(this.sectionState(s.id)), status: this.sectionState(s.id).status }));
  }

  /** Stops listening and saves the state as it stands. */
  close(): Promise<void> {
    if (this.quietTimer !== null) clearTimeout(this.quietTimer);
    this.quietTimer = null;
    this.listeners.clear();
    return this.flush();
  }
}
