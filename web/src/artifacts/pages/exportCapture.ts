// Artifact embeds print in a PDF as a picture of the artifact, drawn in a
// sealed capture frame like the page shows it.

import { recordActivity } from "../../core/activity";
import { setExportCapture } from "./embedCapture";
import { useWorkspaceStore } from "../../store/workspaceStore";
import { captureArtifactPng } from "../capture";
import { mediaUrls } from "../media";
import { isArtifactContent, isPreFence } from "./content";

let limitMs: number | undefined;
/** For end-to-end tests: the capture's time limit (a loaded machine must not turn a picture check into a timing test). */
export function _setExportCaptureLimit(ms: number | null): void {
  limitMs = ms ?? undefined;
}

export async function captureArtifactEmbed(packRef: string): Promise<string | null> {
  const content = useWorkspaceStore.getState().packs[packRef]?.content;
  if (!isArtifactContent(content) || !content.html.trim()) return null;
  const media = await mediaUrls(content.html, content);
  // An export waits longer than an agent's look: the user asked for this picture.
  const r = await captureArtifactPng(
    {
      artifactId: packRef,
      html: content.html,
      origin: content.origin,
      allowedDomains: content.allowedDomains ?? [],
      files: content.files,
      preFence: isPreFence(content),
      mediaResolver: (h) => media.get(h),
    },
    { limitMs: limitMs ?? 30_000 },
  );
  if (r.ok) return `data:image/png;base64,${r.pngBase64}`;
  // The export prints the embed's title instead; the reason goes to the activity log.
  recordActivity({ category: "file", level: "warn", label: "export.embed.capture", detail: `${r.kind}: ${r.reason}` });
  return null;
}

export function installArtifactExportCapture(): void {
  setExportCapture(captureArtifactEmbed);
}
