// The projects canvas (projects under the root, recent ones, new from a
// template) and the project view (brief, sections with their status, the
// document, export and the timeline).

import { useCallback, useEffect, useRef, useState } from "react";
import type { CanvasProps } from "../canvas/registry";
import * as P from "../commands/projects";
import { tiptapDocToHtml } from "../doc/export";
import { makeHeadingSlugger } from "../doc/export/book";
import { ProjectArtifactBlock } from "../artifacts/pages/ProjectArtifactBlock";
import { markdownToTiptap } from "../doc/markdown";
import { BUILTIN_TEMPLATES } from "./builtins";
import { cleanedSource } from "./export";
import { documentParts } from "./source";
import { EXPORT_FORMATS } from "./exportPaths";
import type { HistoryEvent, TimelineEntry } from "./history";
import { DocProject } from "./project";
import { pickFile } from "../ops/pickFile";
import { projectFolderName, STATUSES } from "./model";
import { assertReplanStands, proposeReplanFromBrief } from "./outline";
import { dropReplan, standReplan, useStandingReplans, type StandingReplan } from "./replans";
import { activeOutlineModel, appResearchServices, forgetRecentProject, liveProject, noteRecentProject, recentProjects, useProjectToOpen } from "./services";
import "./research.css";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const baseName = (p: string) => p.replace(/[\\/]+$/, "").split(/[\\/]/).pop() ?? p;

/** How many sections stand at each status, in the statuses' own order. */
function statusCounts(p: DocProject): string {
  const all = p.sections().map((s) => p.sectionState(s.id).status);
  return STATUSES.map((st) => [st, all.filter((x) => x === st).length] as const)
    .filter(([, n]) => n > 0)
    .map(([st, n]) => `${n} ${st}`)
    .join(" · ");
}

/** One history event as a line of a section's history: when, what, and the figures it carries. */
function historyLine(e: HistoryEvent): string {
  const when = typeof e.ts === "number" ? new Date(e.ts).toLocaleString() : "";
  const facts: string[] = [];
  if (typeof e.from === "string" && typeof e.to === "string") facts.push(`${e.from} → ${e.to}`);
  if (typeof e.wordsAdded === "number") facts.push(`${e.wordsAdded} words`);
  if (typeof e.sourcesUsed === "number") facts.push(`${e.sourcesUsed} sources`);
  if (typeof e.costUsd === "number" && e.costUsd > 0) facts.push(`$${e.costUsd.toFixed(4)}`);
  if (typeof e.status === "string") facts.push(e.status);
  if (typeof e.message === "string") facts.push(e.message);
  return `${when} ${e.event}${facts.length ? ` (${facts.join(", ")})` : ""}`.trim();
}

export default function ProjectsCanvas({ page }: CanvasProps) {
  const fromPage = (page.content as { folderPath?: unknown } | null)?.folderPath;
  const [open, setOpen] = useState<string | null>(typeof fromPage === "string" ? fromPage : null);
  const wanted = useProjectToOpen((s) => s.folder);
  useEffect(() => {
    if (!wanted || typeof fromPage === "string") return;
    setOpen(wanted);
    useProjectToOpen.setState({ folder: null });
  }, [wanted, fromPage]);
  return open ? <ProjectView key={open} folder={open} pageId={page.id} onBack={typeof fromPage === "string" ? undefined : () => setOpen(null)} /> : <ProjectList onOpen={setOpen} />;
}

function ProjectList({ onOpen }: { onOpen: (folder: string) => void }) {
  const [root, setRoot] = useState<string | null>(null);
  const [found, setFound] = useState<string[]>([]);
  const [templates, setTemplates] = useState<string[]>(Object.keys(BUILTIN_TEMPLATES).map((id) => `builtin/${id}`));
  const [name, setName] = useState("");
  const [ref, setRef] = useState("builtin/ic-memo");
  const [subject, setSubject] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [, setRecentTick] = useState(0);

  const remove = async (folder: string) => {
    setDeleting(null);
    setError(null);
    try {
      await P.projectDeleteFolder(folder);
      forgetRecentProject(folder);
      setRecentTick((t) => t + 1);
      if (root) setFound(await P.projectScanRoot(root));
    } catch (e) {
      setError(errorText(e));
    }
  };

  useEffect(() => {
    void (async () => {
      try {
        const r = await P.projectProjectsRoot();
        setRoot(r);
        setFound(await P.projectScanRoot(r));
        const user = await P.projectTemplateList(r).catch(() => [] as string[]);
        setTemplates((t) => [...t, ...user.map((u) => `user/${u}`)]);
      } catch (e) {
        setError(errorText(e));
      }
    })();
  }, []);

  const create = async () => {
    if (!root || !name.trim()) return;
    setBusy(true);
    setError(null);
    try {
      const store = { readUser: (n: string) => P.projectTemplateRead(root, n), listUser: () => P.projectTemplateList(root) };
      const p = await DocProject.create(`${root}/${projectFolderName(name)}`, ref, subject.trim() ? { brief: subject.trim() } : {}, store, appResearchServices);
      noteRecentProject(p.folder);
      onOpen(p.folder);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const importFile = async () => {
    if (!root) return;
    setError(null);
    try {
      const file = await pickFile([{ name: "Documents", extensions: ["md", "markdown", "txt", "docx", "pdf", "odt", "html", "rtf", "epub"] }]);
      if (!file) return;
      setBusy(true);
      const store = { readUser: (n: string) => P.projectTemplateRead(root, n), listUser: () => P.projectTemplateList(root) };
      const base = name.trim() || file.name.replace(/\.[^.]+$/, "");
      const p = await DocProject.importFile(file, `${root}/${projectFolderName(base)}`, ref, store, appResearchServices);
      noteRecentProject(p.folder);
      onOpen(p.folder);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const recent = recentProjects();
  return (
    <div className="research-canvas" data-testid="projects-canvas">
      <h1>Research projects</h1>
      {error && <p className="research-error" role="alert">{error}</p>}
      <section className="research-card">
        <h3>New from a template</h3>
        <label>
          Name <input data-testid="project-name" value={name} onChange={(e) => setName(e.target.value)} placeholder="Acme investment memo" />
        </label>
        <label>
          Template
          <select data-testid="project-template" value={ref} onChange={(e) => setRef(e.target.value)}>
            {templates.map((t) => (
              <option key={t} value={t}>{t}</option>
            ))}
          </select>
        </label>
        <label>
          This run <textarea value={subject} onChange={(e) => setSubject(e.target.value)} placeholder="What should this project answer?" rows={2} />
        </label>
        <button type="button" data-testid="project-create" disabled={busy || !name.trim() || !root} onClick={() => void create()}>
          {busy ? "Creating…" : "Create project"}
        </button>
        <button type="button" disabled={busy || !root} onClick={() => void importFile()}>
          Import a file…
        </button>
      </section>
      {recent.length > 0 && (
        <section>
          <h3>Recent</h3>
          <ul className="research-list">
            {recent.map((f) => (
              <li key={f}><button type="button" onClick={() => onOpen(f)}>{baseName(f)}</button></li>
            ))}
          </ul>
        </section>
      )}
      <section>
        <h3>Projects{root ? ` in ${root}` : ""}</h3>
        {found.length === 0 ? <p className="research-muted">No projects yet.</p> : (
          <ul className="research-list">
            {found.map((f) => (
              <li key={f}>
                <button type="button" onClick={() => { noteRecentProject(f); onOpen(f); }}>{baseName(f)}</button>
                {deleting === f ? (
                  <>
                    <span className="research-muted"> The folder and its history are removed for good. </span>
                    <button type="button" data-testid="project-delete-confirm" onClick={() => void remove(f)}>Delete for good</button>
                    <button type="button" onClick={() => setDeleting(null)}>Keep it</button>
                  </>
                ) : (
                  <button type="button" data-testid="project-delete" onClick={() => setDeleting(f)}>Delete…</button>
                )}
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}

function ProjectView({ folder, pageId, onBack }: { folder: string; pageId: string; onBack?: () => void }) {
  const [project, setProject] = useState<DocProject | null>(null);
  const [, setTick] = useState(0);
  const [source, setSource] = useState("");
  const [subject, setSubject] = useState("");
  const [templateBrief, setTemplateBrief] = useState("");
  const [busy, setBusy] = useState<Record<string, string>>({});
  const [notice, setNoticeState] = useState<{ text: string; error: boolean } | null>(null);
  const setNotice = (text: string | null, error = false) => setNoticeState(text === null ? null : { text, error });
  const [format, setFormat] = useState("md");
  const [timeline, setTimeline] = useState<TimelineEntry[] | null>(null);
  const [diff, setDiff] = useState<{ title: string; rows: P.SectionDiffJson[] } | null>(null);
  const [checkpointName, setCheckpointName] = useState("");
  const [saved, setSaved] = useState({ subject: "", templateBrief: "" });
  const [ask, setAsk] = useState<"subject" | "outline" | null>(null);
  const replan = useStandingReplans((s) => s[folder] ?? null);
  const setReplan = (r: StandingReplan | null) => (r ? standReplan(folder, r) : dropReplan(folder));
  const mounted = useRef(true);
  const [live, setLive] = useState<Record<string, string>>({});
  const [cost, setCost] = useState<number | null>(null);
  const [checkpoints, setCheckpoints] = useState<Record<string, string[]>>({});
  const [sectionLog, setSectionLog] = useState<{ id: string; events: HistoryEvent[] } | null>(null);
  // The run under way (a sweep or one round): the Cancel control aborts it.
  const running = useRef<AbortController | null>(null);
  const [runningNow, setRunningNow] = useState(false);

  const refresh = useCallback(async (p: DocProject) => {
    const s = await p.readSource();
    if (mounted.current) setSource(s);
  }, []);

  useEffect(() => {
    mounted.current = true;
    let p: DocProject | null = null;
    let shared = false;
    let off: (() => void) | null = null;
    void (async () => {
      try {
        const held = liveProject(folder);
        shared = held !== null;
        p = held ?? (await DocProject.open(folder, appResearchServices));
        off = p.on((e) => {
          if (!mounted.current) return;
          if (e.type === "researchText") setLive((l) => ({ ...l, [e.sectionId]: e.text }));
          else if (e.type === "researchCompleted" || e.type === "researchFailed")
            setLive((l) => Object.fromEntries(Object.entries(l).filter(([k]) => k !== e.sectionId)));
          if (e.type === "researchText") return;
          // an export from anywhere (this page or an agent) is told here
          if (e.type === "exportCompleted") setNotice(`Exported ${e.receipt.outputPath} (${e.receipt.bytes} bytes, ${e.receipt.verification})${e.receipt.note ? ` — ${e.receipt.note}` : ""}`);
          if (e.type === "templateChanged" && p) void refresh(p);
          setTick((t) => t + 1);
        });
        setCost((await p.costSummary().catch(() => null))?.totalUsd ?? null);
        const b = await p.readBrief();
        setSubject(b.subject);
        setTemplateBrief(b.templateBrief);
        setSaved({ subject: b.subject, templateBrief: b.templateBrief });
        setProject(p);
        await refresh(p);
      } catch (e) {
        setNotice(errorText(e), true);
      }
    })();
    return () => {
      mounted.current = false;
      off?.();
      if (!shared) void p?.close();
    };
  }, [folder, refresh]);

  if (!project) return <div className="research-canvas">{notice ? <p className="research-error">{notice.text}</p> : <p>Opening…</p>}</div>;

  const act = async (key: string, label: string, work: () => Promise<unknown>) => {
    setBusy((b) => ({ ...b, [key]: label }));
    try {
      await work();
    } catch (e) {
      setNotice(errorText(e), true);
    } finally {
      setBusy((b) => Object.fromEntries(Object.entries(b).filter(([k]) => k !== key)));
      await refresh(project);
    }
  };

  /** Runs a sweep or a round under an abort signal the Cancel control reaches. */
  const runCancellable = (key: string, work: (signal: AbortSignal) => Promise<unknown>) => {
    const ctl = new AbortController();
    running.current = ctl;
    setRunningNow(true);
    return act(key, "Researching…", async () => {
      try {
        await work(ctl.signal);
      } finally {
        if (running.current === ctl) running.current = null;
        if (mounted.current) setRunningNow(false);
        const c = await project.costSummary().catch(() => null);
        if (mounted.current && c) setCost(c.totalUsd);
      }
    });
  };
  const cancelRun = () => running.current?.abort();
  /** The timeline, with the names of the checkpoints saved on its commits (run tags are the runs themselves). */
  const loadTimeline = async () => {
    const [entries, tags] = await Promise.all([project.timeline(), P.projectGitListTags(project.folder)]);
    const named: Record<string, string[]> = {};
    for (const t of tags) if (!t.name.startsWith("halm-run-")) (named[t.oid] ??= []).push(t.displayName || t.name);
    setCheckpoints(named);
    setTimeline(entries);
  };
  const sweepNotice = (signal: AbortSignal) => project.runSweep({ signal, onProgress: (l) => setNotice(l) }).then((summary) => setNotice(`${project.name} is built: ${summary}.`));

  // The document as the user reads it: its text, and each piece shown live where the source places it.
  const slug = makeHeadingSlugger();
  const parts = documentParts(source).map((p, k) =>
    p.type === "projectArtifact" ? p : { type: "html" as const, html: tiptapDocToHtml(markdownToTiptap(cleanedSource(p.text, k === 0 ? project.name : "")), slug) },
  );
  const r = project.rollup();
  return (
    <div className="research-canvas" data-testid="project-canvas">
      <div className="research-head">
        {onBack && <button type="button" onClick={onBack}>← Projects</button>}
        <h1>{project.name}</h1>
        <span className={`research-chip status-${r.overallStatus}`}>{r.overallStatus} · {r.ready}/{r.total} ready</span>
      </div>
      {notice && (
        <p className={notice.error ? "research-error" : "research-notice"} role={notice.error ? "alert" : "status"} onClick={() => setNotice(null)}>
          {notice.text}
        </p>
      )}
      <section className="research-card">
        <h3>Brief</h3>
        <label>This run<textarea data-testid="brief-subject" rows={2} value={subject} onChange={(e) => setSubject(e.target.value)} /></label>
        <label>Template<textarea rows={2} value={templateBrief} onChange={(e) => setTemplateBrief(e.target.value)} /></label>
        <div className="research-head">
          <span className="research-muted" data-testid="context-files">Context: {project.state.context.length ? project.state.context.join(", ") : "none"}</span>
          <button type="button" data-testid="add-context" onClick={() => void act("context", "Adding…", async () => {
            const file = await pickFile([{ name: "Text", extensions: ["md", "markdown", "txt"] }]);
            if (!file) return;
            const added = await project.addContextFile(file.name, new TextDecoder().decode(file.bytes));
            setNotice(`Added ${added}; the next research rounds read it.`);
          })}>Add a context file…</button>
        </div>
        <button type="button" data-testid="save-brief" onClick={() => void act("brief", "Saving…", async () => {
          await project.writeBrief({ subject, templateBrief });
          setAsk(templateBrief.trim() !== saved.templateBrief.trim() ? "outline" : subject.trim() !== saved.subject.trim() ? "subject" : null);
          setSaved({ subject, templateBrief });
        })}>Save brief</button>
        {ask === "subject" && (
          <div className="research-proposal" data-testid="subject-changed">
            <span>Subject changed — re-run the research?</span>
            <button type="button" disabled={!!busy.sweep} onClick={() => { setAsk(null); void runCancellable("sweep", async (signal) => { await project.markAllStale(); await sweepNotice(signal); }); }}>Re-run research</button>
            <button type="button" onClick={() => setAsk(null)}>Not now</button>
          </div>
        )}
        {ask === "outline" && !replan && (
          <div className="research-proposal" data-testid="outline-changed">
            <span>Outline changed — re-plan?</span>
            <button type="button" disabled={!!busy.replan} onClick={() => void act("replan", "Proposing…", async () => {
              const model = activeOutlineModel();
              if (!model) throw new Error("No AI model configured (Settings → AI Models)");
              setReplan({ ...(await proposeReplanFromBrief(await P.projectReadTemplate(project.folder), templateBrief, model)), reason: "template brief changed" });
            })}>{busy.replan ?? "Propose a new outline"}</button>
            <button type="button" onClick={() => setAsk(null)}>Not now</button>
          </div>
        )}
        {replan && (
          <div className="research-proposal" data-testid="replan">
            <div className="research-muted">Proposed re-plan: {replan.reason}</div>
            <div>
              {replan.diff.added.length > 0 && <div>Added: {replan.diff.added.join(", ")}</div>}
              {replan.diff.removed.length > 0 && <div>Removed: {replan.diff.removed.join(", ")}</div>}
              {replan.diff.reordered && <div>Sections reordered.</div>}
            </div>
            <div>Surviving sections — keep my text, or re-research:</div>
            <ul className="research-list">
              {replan.template.sections.filter((s) => !replan.diff.added.includes(s.id)).map((s) => (
                <li key={s.id}>
                  <label>
                    <input type="checkbox" checked={replan.reResearch.includes(s.id)} onChange={(e) => setReplan({ ...replan, reResearch: e.target.checked ? [...replan.reResearch, s.id] : replan.reResearch.filter((x) => x !== s.id) })} />
                    {" "}re-research {s.title}
                  </label>
                </li>
              ))}
            </ul>
            <button type="button" disabled={!!busy.sweep} title={busy.sweep ? "Cancel the run first" : undefined} onClick={() => {
              const r = replan;
              setReplan(null);
              setAsk(null);
              void runCancellable("sweep", async (signal) => {
                assertReplanStands(r, await P.projectReadTemplate(project.folder));
                const keep = r.template.sections.map((s) => s.id).filter((id) => !r.reResearch.includes(id));
                await project.applyOutline({ template: r.template, yaml: r.yaml, keep, reResearch: r.reResearch, reason: r.reason });
                await sweepNotice(signal);
              });
            }}>{busy.sweep ? "Cancel the run first" : "Approve & run →"}</button>
            {runningNow && <button type="button" data-testid="replan-cancel-run" onClick={cancelRun}>Cancel the run</button>}
            <button type="button" onClick={() => { setReplan(null); setAsk(null); }}>Discard</button>
          </div>
        )}
      </section>
      <section>
        <h3>Sections</h3>
        <div className="research-head">
          <button type="button" data-testid="research-all" disabled={!!busy.sweep || runningNow} onClick={() => void runCancellable("sweep", sweepNotice)}>{busy.sweep ?? "Research all"}</button>
          {runningNow && <button type="button" data-testid="cancel-run" onClick={cancelRun}>Cancel</button>}
          <button type="button" data-testid="check-all" disabled={!!busy.checkAll || runningNow} onClick={() => void act("checkAll", "Checking…", () => project.validateAll())}>{busy.checkAll ?? "Check all"}</button>
          {cost !== null && <span className="research-muted" data-testid="project-cost">Cost so far: ${cost.toFixed(4)}</span>}
          <span className="research-muted" data-testid="status-counts">{statusCounts(project)}</span>
        </div>
        <ul className="research-sections">
          {project.sections().map((s) => {
            const st = project.sectionState(s.id);
            return (
              <li key={s.id} data-section={s.id}>
                <span className="research-title">{s.title}</span>
                <span className={`research-chip status-${st.status}`} data-testid={`chip-${s.id}`}>{st.status}</span>
                {st.rubric?.missing?.length ? <span className="research-muted">{st.rubric.missing.join("; ")}</span> : null}
                <button type="button" data-testid={`research-${s.id}`} disabled={!!busy[s.id] || runningNow} onClick={() => void runCancellable(s.id, (signal) => project.runResearch(s.id, { signal }))}>Research</button>
                <button type="button" data-testid={`check-${s.id}`} disabled={!!busy[s.id] || st.status === "pending"} onClick={() => void act(s.id, "Checking…", () => project.validate(s.id))}>Check</button>
                <button type="button" data-testid={`history-${s.id}`} onClick={() => void act(`log-${s.id}`, "Loading…", async () => setSectionLog(sectionLog?.id === s.id ? null : { id: s.id, events: await project.sectionHistory(s.id) }))}>History</button>
                {live[s.id] !== undefined && st.status === "researching" && <div className="research-live" data-testid={`live-${s.id}`}>{live[s.id]}</div>}
                {sectionLog?.id === s.id && (
                  <ol className="research-timeline" data-testid={`section-log-${s.id}`}>
                    {sectionLog.events.length === 0 && <li className="research-muted">Nothing recorded yet.</li>}
                    {sectionLog.events.map((ev, k) => <li key={k}>{historyLine(ev)}</li>)}
                  </ol>
                )}
              </li>
            );
          })}
        </ul>
      </section>
      <section className="research-card">
        <h3>Export</h3>
        <select data-testid="export-format" value={format} onChange={(e) => setFormat(e.target.value)}>
          {EXPORT_FORMATS.map((f) => (
            <option key={f.id} value={f.id}>{f.label}</option>
          ))}
        </select>
        <button type="button" data-testid="export" disabled={!!busy.export} onClick={() => void act("export", "Exporting…", () => project.export(format, { pageId }))}>{busy.export ?? "Export"}</button>
        <button type="button" data-testid="timeline" onClick={() => void act("timeline", "Loading…", loadTimeline)}>Timeline</button>
        <button type="button" data-testid="show-folder" onClick={() => void act("folder", "Opening…", () => P.projectShowInFolder(project.folder))}>Show in folder</button>
        {timeline && (
          <>
            <div className="research-head">
              <input data-testid="checkpoint-name" value={checkpointName} onChange={(e) => setCheckpointName(e.target.value)} placeholder="Checkpoint name" />
              <button type="button" data-testid="checkpoint" disabled={!checkpointName.trim()} onClick={() => void act("checkpoint", "Saving…", async () => {
                await project.checkpoint(checkpointName);
                setNotice(`Checkpoint “${checkpointName.trim()}” saved.`);
                setCheckpointName("");
                await loadTimeline();
              })}>Save checkpoint</button>
            </div>
            <ol className="research-timeline" data-testid="timeline-list">
              {timeline.length === 0 && <li className="research-muted">No history yet.</li>}
              {timeline.map((e, i) => {
                const older = e.kind === "run" ? timeline.slice(i + 1).find((x) => x.kind === "run") : undefined;
                return (
                  <li key={e.oid} data-oid={e.oid}>
                    {e.kind === "run" ? `Run ${e.runNumber}: ${e.changedSectionIds.length} section(s) researched, ${e.editsSince} edit(s) since` : e.summary}
                    {checkpoints[e.oid]?.map((n) => <span key={n} className="research-chip" data-testid="checkpoint-tag">{n}</span>)}
                    {i > 0 && (
                      <button type="button" data-testid="restore" disabled={runningNow} onClick={() => void act("restore", "Restoring…", async () => {
                        await project.restore(e.oid);
                        setNotice(`Restored from ${e.oid.slice(0, 7)}.`);
                        await loadTimeline();
                      })}>Restore</button>
                    )}
                    {e.kind === "run" && older && (
                      <button type="button" data-testid="diff-run" onClick={() => void act("diff", "Comparing…", async () => {
                        setDiff({ title: `Run ${older.kind === "run" ? older.runNumber : ""} → Run ${e.runNumber}`, rows: await project.diffRuns(older.oid, e.oid) });
                      })}>Diff with previous run</button>
                    )}
                    {e.kind === "run" && (
                      <button type="button" data-testid="export-run" onClick={() => void act("export", "Exporting…", () => project.export(format, { pastRun: { oid: e.oid, label: `run ${e.runNumber}` }, pageId }))}>Export this run</button>
                    )}
                  </li>
                );
              })}
            </ol>
            {diff && (
              <div className="research-proposal" data-testid="run-diff">
                <strong>{diff.title}</strong>
                <ul className="research-list">
                  {diff.rows.filter((d) => d.change !== "unchanged").map((d) => (
                    <li key={d.sectionId ?? "head"}>{d.sectionId ?? "(before the sections)"}: {d.change} (+{d.wordsAdded} −{d.wordsRemoved} words)</li>
                  ))}
                  {diff.rows.every((d) => d.change === "unchanged") && <li>No section changed.</li>}
                </ul>
                <button type="button" onClick={() => setDiff(null)}>Close</button>
              </div>
            )}
          </>
        )}
      </section>
      <section>
        <h3>Document</h3>
        <article className="research-doc" data-testid="project-document">
          {parts.map((p, k) =>
            p.type === "projectArtifact" ? <ProjectArtifactBlock key={`${k}:${p.attrs.file}`} folder={folder} node={p} /> : <div key={k} dangerouslySetInnerHTML={{ __html: p.html }} />,
          )}
        </article>
      </section>
    </div>
  );
}
