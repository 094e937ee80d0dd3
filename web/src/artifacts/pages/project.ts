// Artifacts written into research project folders: a single file under
// "artifacts/" that starts with the export marker, a PNG snapshot beside it,
// and a history record of the write.

import { projectHistoryAppend, projectWriteFile, projectWriteFileBytes } from "../../commands/projects";
import { captureArtifactPng, type CaptureResult } from "../capture";
import { inlineRuntimesForExport, stripHostSupport } from "../render";
import { sha256Hex } from "../regions";
import { EXPORT_MARKER, titleSlug } from "./content";

export const MAX_PROJECT_ARTIFACT_CHARS = 2_000_000;

export interface ProjectArtifactDeps {
  writeText(folder: string, rel: string, text: string): Promise<unknown>;
  writeBytes(folder: string, rel: string, bytes: Uint8Array): Promise<unknown>;
  history(folder: string, eventJson: string): Promise<unknown>;
  capture(id: string, html: string): Promise<CaptureResult>;
  now(): number;
}

const coreDeps: ProjectArtifactDeps = {
  writeText: projectWriteFile,
  writeBytes: projectWriteFileBytes,
  history: projectHistoryAppend,
  capture: (artifactId, html) => captureArtifactPng({ artifactId, html, origin: "user" }),
  now: () => Date.now(),
};

/** A section id names one plain path segment: it becomes part of a file name. */
export function plainSegment(id: string): boolean {
  return /^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$/.test(id);
}

export type ProjectArtifactResult = { ok: true; file: string; png: string | null; snapshotFailure?: string; bytes: number } | { ok: false; error: string };

export async function writeProjectArtifact(
  input: { folder: string; sectionId: string; title: string; html: string },
  given: Partial<ProjectArtifactDeps> = {},
): Promise<ProjectArtifactResult> {
  const deps: ProjectArtifactDeps = { ...coreDeps, ...given };
  const source = stripHostSupport(input.html ?? "");
  if (!source.trim()) return { ok: false, error: "the artifact has no document — pass the complete HTML" };
  if (source.length > MAX_PROJECT_ARTIFACT_CHARS) return { ok: false, error: `the artifact is ${source.length} characters, over the ${MAX_PROJECT_ARTIFACT_CHARS} limit` };
  if (!plainSegment(input.sectionId)) return { ok: false, error: `"${input.sectionId}" is not a plain section id (letters, digits, "-" and "_")` };
  let html = await inlineRuntimesForExport(source);
  if (!html.startsWith(EXPORT_MARKER)) html = `${EXPORT_MARKER}\n${html}`;
  const name = `${input.sectionId}-${titleSlug(input.title, "piece", 40)}-${sha256Hex(html).slice(0, 8)}`;
  const file = `artifacts/${name}.html`;
  await deps.writeText(input.folder, file, html);
  const bytes = new TextEncoder().encode(html).length;
  let png: string | null = `artifacts/${name}.png`;
  let snapshotFailure: string | undefined;
  const shot = await deps.capture(`project-artifact:${name}`, source).catch((e): CaptureResult => ({ ok: false, kind: "frame-error", reason: String(e) }));
  if (shot.ok) {
    const bin = atob(shot.pngBase64);
    const out = new Uint8Array(bin.length);
    for (let k = 0; k < bin.length; k++) out[k] = bin.charCodeAt(k);
    try {
      await deps.writeBytes(input.folder, png, out);
    } catch (e) {
      snapshotFailure = `the snapshot could not be written: ${e instanceof Error ? e.message : String(e)}`;
      png = null;
    }
  } else {
    snapshotFailure = `${shot.kind}: ${shot.reason}`;
    png = null;
  }
  const event = { type: "section.artifact.written", at: deps.now(), sectionId: input.sectionId, file, png, ...(snapshotFailure ? { snapshotFailure } : {}), title: input.title, bytes };
  await deps.history(input.folder, JSON.stringify(event));
  return { ok: true, file, png, ...(snapshotFailure ? { snapshotFailure } : {}), bytes };
}
