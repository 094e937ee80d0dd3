// The block of a research project's document that shows one of its pieces:
// the HTML file read from the project folder, live in a sealed frame laid out
// 800 pixels wide (the user's own, no network), a click or Enter/Space away
// from the preview.

import { useEffect, useRef, useState, type KeyboardEvent } from "react";

import { projectReadFile } from "../../commands/projects";
import type { ArtifactContent } from "./content";
import { mountArtifact, openPreview } from "./embedViews";
import "./artifacts.css";

const VIRTUAL_WIDTH = 800;
const MIN_H = 420;
const MAX_H = 1600;

/** The node of a project document that places a piece: its file, its snapshot and its title. */
export interface ProjectArtifactNode {
  type: "projectArtifact";
  attrs: { file: string | null; png: string | null; title: string | null };
}

type Shown = { kind: "loading" } | { kind: "failed"; error: string } | { kind: "ready"; content: ArtifactContent };

export function ProjectArtifactBlock({ folder, node, read = projectReadFile }: { folder: string; node: ProjectArtifactNode; read?: (folder: string, file: string) => Promise<string> }) {
  const { file, title } = node.attrs;
  const [shown, setShown] = useState<Shown>({ kind: "loading" });
  const viewport = useRef<HTMLDivElement>(null);
  const [frameH, setFrameH] = useState(MIN_H);
  const [width, setWidth] = useState(VIRTUAL_WIDTH);
  const id = `project-artifact:${file ?? ""}`;

  useEffect(() => {
    let live = true;
    setShown({ kind: "loading" });
    if (!file) {
      setShown({ kind: "failed", error: "the block names no file" });
      return;
    }
    read(folder, file).then(
      (html) => live && setShown(html.trim() ? { kind: "ready", content: { kind: "html-artifact", html, origin: "user" } } : { kind: "failed", error: "the file is empty" }),
      (e) => live && setShown({ kind: "failed", error: e instanceof Error ? e.message : String(e) }),
    );
    return () => {
      live = false;
    };
  }, [folder, file, read]);

  useEffect(() => {
    const host = viewport.current;
    if (shown.kind !== "ready" || !host) return;
    const stop = mountArtifact(host, id, shown.content, (h) => setFrameH(h));
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(() => setWidth(host.clientWidth || VIRTUAL_WIDTH)) : null;
    ro?.observe(host);
    setWidth(host.clientWidth || VIRTUAL_WIDTH);
    return () => {
      ro?.disconnect();
      stop();
    };
  }, [shown, id]);

  useEffect(() => {
    const f = viewport.current?.querySelector("iframe");
    if (!f) return;
    const h = Math.min(MAX_H, Math.max(MIN_H, frameH));
    f.style.width = `${VIRTUAL_WIDTH}px`;
    f.style.height = `${h}px`;
    f.style.transform = `scale(${width / VIRTUAL_WIDTH})`;
  });

  if (shown.kind === "loading") return <div className="project-artifact project-artifact-loading">Loading artifact…</div>;
  if (shown.kind === "failed")
    return (
      <div className="project-artifact embed-missing" role="alert">
        ⚠ artifact unavailable — {file || "(no file)"}: {shown.error}
      </div>
    );
  const label = title || file || "artifact";
  const preview = () => openPreview(id, shown.content, label);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      preview();
    }
  };
  const h = Math.min(MAX_H, Math.max(MIN_H, frameH));
  return (
    <figure className="project-artifact doc-artifact-embed" data-file={file ?? ""}>
      <div
        className="embed-viewport"
        ref={viewport}
        style={{ height: `${Math.round((h * width) / VIRTUAL_WIDTH)}px` }}
        role="button"
        tabIndex={0}
        aria-label={`${label} — preview`}
        onClick={preview}
        onKeyDown={onKey}
      >
        <div className="embed-catch" title="Click to preview" style={{ zIndex: 2 }} />
      </div>
      <figcaption className="embed-caption">{`${label} · click to preview`}</figcaption>
    </figure>
  );
}
