// "/imagegen" and the image-generation dialog of the bar. A document takes
// the picture through its own editor (which knows where the cursor is); a
// deck puts it on the current slide; anywhere else it is kept as a file of
// the workspace, so a generated picture is never lost.

import { create } from "zustand";
import { getActiveImageAdapter, type ImageAdapter } from "../ai/images";
import { activeCanvas } from "../canvas/active";
import { dispatchDomAction, type Outcome } from "../core/actionBus";
import { toast } from "../core/toast";
import { useWorkspaceStore } from "../store/workspaceStore";
import { defaultAttachDeps, storeInWorkspace, type AttachResult } from "./attachments";

export const NO_IMAGE_PROVIDER = "Image gen failed: no image provider configured";
export const generatingText = (prompt: string) => `Generating image: ${prompt}…`;
export const imageFailedText = (reason: string) => `Image gen failed: ${reason}`;
export const savedImageText = (name: string) => `Saved the generated image as “${name}” in this workspace's files.`;

/** Whether the bar's dialog is open. */
export const useImageGenDialog = create<{ open: boolean }>(() => ({ open: false }));
export const openImageGen = () => useImageGenDialog.setState({ open: true });
export const closeImageGen = () => useImageGenDialog.setState({ open: false });

export interface ImageGenDeps {
  surface(): string | null;
  pageId(): string | null;
  adapter(): ImageAdapter | null;
  /** Hands an action to the open document editor. */
  docAction(id: string, pageId: string | null): Outcome;
  insertPicture(dataUrl: string, name: string): boolean;
  store(name: string, mime: string, bytes: Uint8Array): Promise<AttachResult>;
  toast(text: string, ms: number): void;
  now(): Date;
}

export const defaultImageGenDeps: ImageGenDeps = {
  surface: () => activeCanvas()?.kind ?? null,
  pageId: () => useWorkspaceStore.getState().currentPackId || null,
  adapter: () => getActiveImageAdapter()?.adapter ?? null,
  docAction: (id, pageId) => dispatchDomAction("halm:doc-action", { id, pageId }),
  insertPicture: defaultAttachDeps.insertPicture,
  store: (name, type, bytes) => storeInWorkspace({ name, type }, bytes),
  toast: (text, ms) => toast(text, ms),
  now: () => new Date(),
};

const DATA_URL = /^data:([^;,]+)?;base64,(.*)$/s;

function decode(url: string): { mime: string; bytes: Uint8Array } | null {
  const m = DATA_URL.exec(url);
  if (!m) return null;
  const bin = atob(m[2]);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return { mime: m[1] || "image/png", bytes };
}

const pad = (n: number) => String(n).padStart(2, "0");
export const generatedName = (d: Date, ext: string) =>
  `generated-image-${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}-${pad(d.getHours())}${pad(d.getMinutes())}${pad(d.getSeconds())}.${ext}`;

const reason = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** Generates a picture for the prompt and puts it where the user is. */
export async function generateImage(prompt: string, deps: ImageGenDeps = defaultImageGenDeps): Promise<void> {
  const text = prompt.trim();
  if (!text) return openImageGen();
  if (deps.surface() === "doc") {
    const out = deps.docAction(`insert-ai-image:${text}`, deps.pageId());
    if (out.kind === "acted") return;
    if (out.kind === "tell") return void (out.surfaced || deps.toast(out.msg, 4000));
    // No editor answered (still loading): generate here and keep the picture as a file.
  }
  const adapter = deps.adapter();
  if (!adapter) return deps.toast(NO_IMAGE_PROVIDER, 5000);
  deps.toast(generatingText(text), 3000);
  try {
    const url = await adapter.generate(text);
    const img = decode(url);
    if (!img) throw new Error("the provider returned no picture");
    const ext = img.mime === "image/jpeg" ? "jpg" : (img.mime.split("/")[1] ?? "png").replace(/[^a-z0-9]/g, "") || "png";
    const name = generatedName(deps.now(), ext);
    if (deps.surface() === "slides" && deps.insertPicture(url, name)) return;
    const stored = await deps.store(name, img.mime, img.bytes);
    if (!stored.ok) throw new Error(stored.error);
    deps.toast(savedImageText(name), 5000);
  } catch (e) {
    deps.toast(imageFailedText(reason(e)), 5000);
  }
}
