// The left panel's Comments and Context views: the page's comments, each a
// jump into the editor, and the context files the assistant reads for this
// page, nearest first, each opened in place.

import { useEffect, useState } from "react";
import { dispatchDomAction } from "../core/actionBus";
import { useWorkspaceStore } from "../store/workspaceStore";
import { pageComments, quote, shortDate } from "../doc/editor/comments";
import type { ContextFile, ContextTier } from "../doc/tools/env";

export function CommentsView() {
  const pageId = useWorkspaceStore((s) => s.currentPackId);
  useWorkspaceStore((s) => s.comments);
  const list = pageComments(pageId).sort((a, b) => a.from - b.from);
  if (list.length === 0) return <p className="muted">No comments on this page. Select text in the document and choose Add comment.</p>;
  return (
    <ul className="search-hits lp-comments" data-lp-comments>
      {list.map((c) => (
        <li key={c.id}>
          <button type="button" className={c.resolved ? "resolved" : undefined} data-lp-comment={c.id} onClick={() => void dispatchDomAction("halm:comment-focus", { id: c.id })}>
            <strong>{c.text}</strong>
            <span className="muted">
              “{quote(c.anchorText, 40)}” · {c.author.name}
              {c.createdAt ? ` · ${shortDate(c.createdAt)}` : ""}
              {c.replies.length ? ` · ${c.replies.length} repl${c.replies.length === 1 ? "y" : "ies"}` : ""}
              {c.resolved ? " · resolved" : ""}
            </span>
          </button>
        </li>
      ))}
    </ul>
  );
}

const NAMES = ["style.md", "author.md", "notes.md"] as const;
const TIER_LABEL: Record<ContextTier, string> = { pack: "this page", workspace: "this workspace", global: "every workspace" };

interface Found {
  name: string;
  tier: ContextTier;
  content: string;
}

/** Each context file as the assistant reads it: from the nearest tier that has text for it. */
async function contextFilesHere(pageId: string): Promise<Found[]> {
  const { docToolEnv } = await import("../doc/tools/env");
  const env = docToolEnv();
  const tiers: Array<[ContextTier, ContextFile[]]> = [
    ["pack", env.contextFiles("pack", pageId)],
    ["workspace", env.contextFiles("workspace")],
    ["global", env.contextFiles("global")],
  ];
  const found: Found[] = [];
  for (const name of NAMES) {
    for (const [tier, files] of tiers) {
      const f = files.find((x) => x.name.toLowerCase() === name && x.content.trim());
      if (f) {
        found.push({ name, tier, content: f.content });
        break;
      }
    }
  }
  return found;
}

export function ContextView() {
  const pageId = useWorkspaceStore((s) => s.currentPackId);
  const workspaceFiles = useWorkspaceStore((s) => s.contextFiles);
  const pageFiles = useWorkspaceStore((s) => s.packContextFiles[pageId]);
  const [files, setFiles] = useState<Found[] | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    void contextFilesHere(pageId).then((f) => !gone && setFiles(f));
    return () => {
      gone = true;
    };
  }, [pageId, workspaceFiles, pageFiles]);
  if (files === null) return <p className="muted">Loading…</p>;
  const missing = NAMES.filter((n) => !files.some((f) => f.name === n));
  return (
    <div className="lp-context" data-lp-context>
      {files.length === 0 && <p className="muted">No context files yet. Ask the assistant to remember your style, or who you write as, and it keeps them here.</p>}
      <ul className="search-hits">
        {files.map((f) => (
          <li key={f.name}>
            <button type="button" aria-expanded={open === f.name} data-lp-context-file={f.name} onClick={() => setOpen(open === f.name ? null : f.name)}>
              <strong>{f.name}</strong>
              <span className="muted">
                for {TIER_LABEL[f.tier]} · {f.content.length} characters
              </span>
            </button>
            {open === f.name && <pre className="lp-context-text">{f.content}</pre>}
          </li>
        ))}
      </ul>
      {files.length > 0 && missing.length > 0 && <p className="muted">Not written yet: {missing.join(", ")}</p>}
    </div>
  );
}
