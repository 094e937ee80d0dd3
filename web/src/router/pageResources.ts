// The page's side of action resources: context files by their nearest tier
// (page, workspace, global), the page on screen, and a page named in the prompt.

import { docToolEnv, type ContextTier } from "../doc/tools/env";
import { pagePlainText } from "../doc/tools/common";
import type { ResourceReader } from "./resources";

const TIERS: ContextTier[] = ["pack", "workspace", "global"];

export const pageResourceReader: ResourceReader = (source) => {
  const env = docToolEnv();
  const ws = env.workspace();
  const current = ws.pages.find((p) => p.id === ws.currentPageId) ?? null;
  if (source === "page:current") return current ? pagePlainText(current) : null;
  if (source === "page:title") return current?.title ?? null;
  if (source.startsWith("@mention:")) {
    const title = source.slice("@mention:".length).trim().toLowerCase();
    const page = ws.pages.find((p) => p.title.trim().toLowerCase() === title);
    return page ? pagePlainText(page) : null;
  }
  if (/^[\w-]+\.md$/i.test(source)) {
    for (const tier of TIERS) {
      if (tier === "pack" && !current) continue;
      const file = env.contextFiles(tier, tier === "pack" ? current!.id : undefined).find((f) => f.name.toLowerCase() === source.toLowerCase());
      if (file && file.content.trim()) return file.content;
    }
  }
  return null;
};

/** Live names for identifier arguments: the workspaces, and the open workspace's pages. */
export const workspaceNames = (): string[] => docToolEnv().workspaces().map((w) => w.title).filter((t) => t.trim() !== "");
export const pageNames = (): string[] => docToolEnv().workspace().pages.map((p) => p.title).filter((t) => t.trim() !== "");
