// The single-file HTML export of an artifact page, from its own Export button,
// the shell's Export dialog and the agent's export tool. Pictures come from
// the media blob store; what it does not hold stays a broken reference, and
// the user is told.

import type { ExportFormat } from "../../canvas/registry";
import { readMediaBlob } from "../../commands/files";
import { toast } from "../../core/toast";
import type { Page } from "../../store/schema";
import { saveExport } from "../../store/workspaceFiles";
import { useWorkspaceStore } from "../../store/workspaceStore";
import { buildArtifactExport, isArtifactContent, skippedMediaNotice, type ArtifactContent } from "./content";

export const ARTIFACT_EXPORT_MIME = "text/html;charset=utf-8";

const isArtifactPage = (p: Page | undefined): p is Page & { content: ArtifactContent } =>
  !!p && (p.canvasType === "artifact" || p.canvasType === "playground") && isArtifactContent(p.content);

/** The page's export file: its name, its text and the media the blob store did not hold; or why there is none. */
export async function artifactExportFile(page: Page, content?: ArtifactContent): Promise<{ fileName: string; html: string; skipped: string[] } | { error: string }> {
  const c = content ?? (isArtifactContent(page.content) ? page.content : null);
  if (!c) return { error: "this artifact page has no generated HTML to export yet" };
  const built = await buildArtifactExport(c, page.title, async (h) => {
    const b64 = await readMediaBlob(h);
    return b64 ? `data:${c.mediaRefs?.[h]?.mime ?? "image/png"};base64,${b64}` : undefined;
  });
  if ("error" in built) return built;
  return { fileName: `${built.baseName}.html`, html: built.html, skipped: built.skipped };
}

/**
 * Saves the artifact on screen (or the given page, with the content its view
 * holds) as one HTML file through the save dialog. Failures and unresolved
 * pictures are told in a notice; answers where it went, or null.
 */
export async function exportCurrentArtifact(pageId?: string, content?: ArtifactContent): Promise<string | "web" | null> {
  const s = useWorkspaceStore.getState();
  const id = pageId ?? s.currentPackId;
  const page = s.packs[id];
  if (!isArtifactPage(page) && !(page && content)) {
    toast("Export failed: no artifact page is on screen");
    return null;
  }
  try {
    const file = await artifactExportFile(page!, content);
    if ("error" in file) {
      toast(`Export failed: ${file.error}`);
      return null;
    }
    const saved = await saveExport(file.html, file.fileName, ARTIFACT_EXPORT_MIME, { door: "artifact-export", subject: "pack", pageId: id, format: "html" });
    const note = saved ? skippedMediaNotice(file.skipped) : null;
    if (note) toast(note, 6000);
    return saved;
  } catch (e) {
    toast(`Export failed: ${e instanceof Error ? e.message : String(e)}`);
    return null;
  }
}

/** The artifact kind's formats in the Export dialog: the single-file HTML, saved as the page's own Export does. */
export const ARTIFACT_EXPORT_FORMATS: ExportFormat[] = [
  {
    id: "html",
    label: "HTML",
    ext: ".html",
    description: "One self-contained file that opens in any browser",
    save: () => exportCurrentArtifact(),
  },
];
