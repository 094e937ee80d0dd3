// The page of kind "artifact": a start screen while it is empty, then the
// artifact in its sealed frame under a header with its provenance, its
// network grants, its size, Refresh, Export and Reset.

import { useEffect, useImperativeHandle, useMemo, useRef, useState } from "react";

import type { CanvasHandle, CanvasProps } from "../../canvas/registry";
import { dispatchDomAction } from "../../core/actionBus";
import { useWorkspaceStore } from "../../store/workspaceStore";
import { VIEWPORT_PRESETS, viewportSize, type Viewport } from "../capture";
import { fenceFindings, renderRegistry } from "../render";
import { ArtifactFrame } from "./ArtifactFrame";
import { artifactPopout } from "./ArtifactOverlay";
import { emptyArtifact, isArtifactContent, isExternal, normalizeAllowed, withTakes, type ArtifactContent } from "./content";
import { exportCurrentArtifact } from "./export";
import "./artifacts.css";

const FORMATS: { id: string; label: string }[] = [
  { id: "3d", label: "3D" },
  { id: "mermaid", label: "Mermaid" },
  { id: "chart", label: "Chart" },
  { id: "vega-lite", label: "Vega-Lite" },
  { id: "markdown", label: "Markdown" },
  { id: "svg", label: "SVG" },
  { id: "canvas", label: "Canvas" },
  { id: "plain html", label: "Plain HTML" },
];

const EXAMPLES = ["/render a bar chart of monthly rainfall in Lisbon", "/render a flowchart of our release process", "/render a rotating 3D cube with soft lighting"];

export function StartScreen({ pageId }: { pageId: string }) {
  const packs = useWorkspaceStore((s) => s.packs);
  const recent = useMemo(
    () =>
      Object.values(packs)
        .filter((p) => p.canvasType === "artifact" && p.id !== pageId)
        .slice(-8)
        .reverse(),
    [packs, pageId],
  );
  // The prompt bar takes the text, focused, so the user only finishes the sentence.
  const put = (text: string) => dispatchDomAction("halm:set-prompt", { value: text, focus: true });
  return (
    <div className="artifact-start">
      <h2>Make an artifact</h2>
      <p className="artifact-hint">
        Type <code>/render &lt;your idea&gt;</code> in the prompt bar.
      </p>
      <div className="artifact-chips">
        {FORMATS.map((f) => (
          <button key={f.id} type="button" className="artifact-chip" onClick={() => put(`/render as ${f.id}: `)}>
            {f.label}
          </button>
        ))}
      </div>
      <ul className="artifact-examples">
        {EXAMPLES.map((e) => (
          <li key={e}>
            <button type="button" onClick={() => put(e)}>
              {e}
            </button>
          </li>
        ))}
      </ul>
      {recent.length > 0 && (
        <div className="artifact-recent">
          <h3>Recent artifacts</h3>
          <ul>
            {recent.map((p) => (
              <li key={p.id}>
                <button type="button" onClick={() => useWorkspaceStore.setState({ currentPackId: p.id })}>
                  {p.title}
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

function NetworkChip({ content, onChange, readOnly }: { content: ArtifactContent; onChange: (allowed: string[]) => void; readOnly: boolean }) {
  const [open, setOpen] = useState(false);
  const allowed = content.allowedDomains ?? [];
  const findings = useMemo(() => fenceFindings(content.html, allowed), [content.html, allowed]);
  const referencedAny = findings.grantable.length + findings.ungrantable.length + findings.dropped.length > 0 || allowed.length > 0;
  return (
    <div className="artifact-network">
      <button type="button" className={`artifact-network-chip${allowed.length ? " is-open" : ""}`} aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {allowed.length ? `Network · ${allowed.length} allowed` : "Network blocked"}
      </button>
      {open && (
        <div className="artifact-network-popover" role="dialog" aria-label="Network access">
          <h3>Network access</h3>
          <p>Requests this artifact makes for pictures, scripts, styles, fonts and data are blocked until you allow their domain. Loopback and private network addresses are never allowed.</p>
          {allowed.length > 0 && (
            <ul className="artifact-hosts">
              {allowed.map((h) => (
                <li key={h}>
                  <code>{h}</code>
                  <button type="button" disabled={readOnly} onClick={() => onChange(allowed.filter((x) => x !== h))}>
                    Revoke
                  </button>
                </li>
              ))}
            </ul>
          )}
          {findings.grantable.length > 0 ? (
            <ul className="artifact-hosts">
              {findings.grantable.map((h) => (
                <li key={h}>
                  <code>{h}</code>
                  <button type="button" disabled={readOnly} onClick={() => onChange([...allowed, h])}>
                    Allow
                  </button>
                </li>
              ))}
            </ul>
          ) : (
            <p className="artifact-muted">{referencedAny ? "No other external domains referenced." : "No external subresource requests detected — this artifact is fully inline."}</p>
          )}
        </div>
      )}
    </div>
  );
}

function sizeValue(v: Viewport | undefined): string {
  if (!v) return "fit";
  if ("preset" in v) return `${v.preset}|${v.size ?? "M"}`;
  return "custom";
}

const GROUPS: { preset: "16:9" | "1:1" | "phone"; label: string }[] = [
  { preset: "16:9", label: "Widescreen (16:9)" },
  { preset: "1:1", label: "Square (1:1)" },
  { preset: "phone", label: "Phone" },
];

interface PlanLike {
  files: { path: string; purpose: string }[];
}
function planOf(c: ArtifactContent): PlanLike | null {
  const p = c.plan as PlanLike | undefined;
  return p && Array.isArray(p.files) ? p : null;
}

const candidateId = (pageId: string) => `${pageId}:candidate`;
const sameVersion = (a: ArtifactContent, b: ArtifactContent) => a.html === b.html && a.files === b.files && a.entryName === b.entryName;

interface Gate {
  shown: ArtifactContent;
  candidate: ArtifactContent | null;
  held: string | null;
  showAnyway(): void;
}

/**
 * Planned artifacts show a new version only once it renders: it is tried in
 * a hidden probe first, and the page keeps the last good version until the
 * probe paints or 2500 ms pass; a version that settles without painting is
 * held, with the verdict as the reason. Unplanned artifacts show every version.
 */
function useCandidateGate(pageId: string, content: ArtifactContent): Gate {
  const [shown, setShown] = useState(content);
  const [candidate, setCandidate] = useState<ArtifactContent | null>(null);
  const [held, setHeld] = useState<string | null>(null);
  useEffect(() => {
    if (sameVersion(content, shown)) {
      if (content !== shown) setShown(content);
      return;
    }
    if (!planOf(content) || !shown.html.trim()) {
      setShown(content);
      setCandidate(null);
      setHeld(null);
      return;
    }
    let live = true;
    const since = renderRegistry.lastOrdinal();
    setCandidate(content);
    setHeld(null);
    void renderRegistry.waitSettled(candidateId(pageId), since, 2500, { expectRender: true }).then((status) => {
      if (!live) return;
      setCandidate(null);
      if (status === "painted" || status === "pending" || status === "not-rendered") setShown(content);
      else setHeld(renderRegistry.verdict(candidateId(pageId), since));
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [content, pageId]);
  return {
    shown: held || candidate ? shown : content,
    candidate,
    held,
    showAnyway: () => {
      setHeld(null);
      setShown(content);
    },
  };
}

function BuildStrip({ content, gate }: { content: ArtifactContent; gate: Gate }) {
  const plan = planOf(content)!;
  const verdict = content.verify ? (content.verify.verdict === "visual-pass" ? "verified" : content.verify.verdict) : null;
  return (
    <div className="artifact-build" data-build-strip>
      <strong>Build</strong>
      {plan.files.map((f) => {
        const have = content.files?.[f.path];
        return (
          <span key={f.path} className={`artifact-chip${have ? " is-written" : ""}`} title={f.purpose}>
            {f.path} · {have && have.kind === "text" ? `${have.text.length} chars` : "not written yet"}
          </span>
        );
      })}
      {verdict && <span className="artifact-verify">{verdict}</span>}
      {gate.candidate && <span className="artifact-muted">checking the new version…</span>}
      {gate.held && (
        <span className="artifact-held" title={gate.held}>
          the new version did not render — showing the last good one.{" "}
          <button type="button" onClick={gate.showAnyway}>
            Show anyway
          </button>
        </span>
      )}
    </div>
  );
}

export default function ArtifactCanvas(props: CanvasProps) {
  const { page, readOnly } = props;
  const stored = isArtifactContent(props.initialContent) ? props.initialContent : isArtifactContent(page.content) ? page.content : emptyArtifact();
  const [content, setContent] = useState<ArtifactContent>(stored);
  const [reloadKey, setReloadKey] = useState(0);
  const [sitePage, setSitePage] = useState("");
  const [confirmReset, setConfirmReset] = useState(false);
  const resetTimer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => setContent(isArtifactContent(page.content) ? page.content : emptyArtifact()), [page.content]);
  useEffect(() => () => clearTimeout(resetTimer.current), []);
  const gate = useCandidateGate(page.id, content);
  // The page's handle: what the shell's Export dialog and the canvas context read of the artifact on screen.
  const contentRef = useRef(content);
  contentRef.current = content;
  useImperativeHandle(
    props.handleRef,
    (): CanvasHandle => ({
      getText: () => contentRef.current.html,
      getJson: () => contentRef.current,
      getSelection: () => "",
      hasSelection: () => false,
      setContent: (next) => {
        if (isArtifactContent(next)) setContent(next);
      },
    }),
    [],
  );

  const commit = (next: ArtifactContent) => {
    const withVersions = withTakes(content, next);
    setContent(withVersions);
    props.onChange?.(withVersions);
  };

  if (!content.html.trim()) return <StartScreen pageId={page.id} />;

  const size = content.viewport ? viewportSize(content.viewport) : null;
  const doExport = () => void exportCurrentArtifact(page.id, content);
  const reset = () => {
    if (!confirmReset) {
      setConfirmReset(true);
      clearTimeout(resetTimer.current);
      resetTimer.current = setTimeout(() => setConfirmReset(false), 4000);
      return;
    }
    setConfirmReset(false);
    commit(emptyArtifact());
  };

  return (
    <div className="artifact-page">
      <div className="artifact-header">
        {isExternal(content) && <span className="artifact-badge">External{content.client ? ` · via ${content.client}` : ""}</span>}
        <NetworkChip content={content} readOnly={readOnly} onChange={(hosts) => commit({ ...content, allowedDomains: normalizeAllowed(hosts) })} />
        <label className="artifact-size">
          <span className="sr-only">Size</span>
          <select
            value={sizeValue(content.viewport)}
            disabled={readOnly}
            onChange={(e) => {
              const v = e.target.value;
              if (v === "fit") {
                const { viewport: _v, ...rest } = content;
                commit(rest as ArtifactContent);
              } else if (v !== "custom") {
                const [preset, sz] = v.split("|") as ["16:9" | "1:1" | "phone", "S" | "M" | "L"];
                commit({ ...content, viewport: { preset, size: sz } });
              }
            }}
          >
            <option value="fit">Fit to canvas</option>
            {content.viewport && !("preset" in content.viewport) && <option value="custom">{`${size!.w} × ${size!.h}`}</option>}
            {GROUPS.map((g) => (
              <optgroup key={g.preset} label={g.label}>
                {(["S", "M", "L"] as const).map((s) => {
                  const [w, h] = VIEWPORT_PRESETS[g.preset][s];
                  return <option key={s} value={`${g.preset}|${s}`}>{`${s} · ${w} × ${h}`}</option>;
                })}
              </optgroup>
            ))}
          </select>
        </label>
        <span className="artifact-spacer" />
        <button type="button" onClick={() => setReloadKey((k) => k + 1)}>
          Refresh
        </button>
        {artifactPopout() && (
          <button type="button" onClick={() => artifactPopout()?.({ pageId: page.id, title: page.title, content })}>
            Pop out
          </button>
        )}
        <button type="button" onClick={() => void doExport()}>
          Export
        </button>
        {!readOnly && (
          <button type="button" className={confirmReset ? "artifact-danger" : undefined} onClick={reset}>
            {confirmReset ? "Erase — click to confirm" : "Reset"}
          </button>
        )}
      </div>
      {planOf(content) && <BuildStrip content={content} gate={gate} />}
      <div className="artifact-stage">
        {gate.candidate && (
          <ArtifactFrame artifactId={candidateId(page.id)} content={gate.candidate} className="artifact-probe" style={{ position: "absolute", left: -100000, width: 800, height: 600, opacity: 0, pointerEvents: "none" }} />
        )}
        <ArtifactFrame
          artifactId={page.id}
          content={gate.shown}
          page={sitePage}
          reloadKey={reloadKey}
          title={page.title}
          className="artifact-frame"
          style={size ? { width: size.w, maxWidth: "100%", aspectRatio: `${size.w} / ${size.h}`, height: "auto" } : undefined}
          onNavigate={(path) => {
            const f = path ? content.files?.[path] : undefined;
            if (!path) setSitePage("");
            else if (f && f.kind === "text" && /\.html?$/i.test(path)) setSitePage(path);
          }}
        />
      </div>
    </div>
  );
}
