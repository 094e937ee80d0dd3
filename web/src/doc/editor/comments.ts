// Comments on a document page: kept in the open workspace's comment list
// (saved with the workspace), authored by the collaboration identity. Colours
// go into styles, so only "#rrggbb" is accepted.

import { localGetJson, localSet } from "../../core/storage/local";
import { markDirty, useWorkspaceStore } from "../../store/workspaceStore";

export interface Author { id?: string; name: string; color: string }
export interface Reply { id: string; text: string; author: Author; createdAt: string }
export interface Comment {
  id: string;
  pageId: string;
  anchorText: string;
  from: number;
  to: number;
  text: string;
  author: Author;
  replies: Reply[];
  resolved: boolean;
  createdAt: string;
}

export const isHexColor = (v: unknown): v is string => typeof v === "string" && /^#[0-9a-fA-F]{6}$/.test(v);
const FALLBACK_COLOR = "#64748b";

const ADJECTIVES = ["Swift", "Calm", "Bold", "Quiet", "Bright", "Keen", "Warm"];
const NOUNS = ["Hawk", "River", "Stone", "Star", "Moth", "Wave", "Wind"];
export const USER_COLORS = ["#e11d48", "#7c3aed", "#0284c7", "#059669", "#d97706", "#db2777", "#0891b2", "#65a30d"];
const USER_KEY = "halm-collab-user";
const pick = <T,>(xs: T[]) => xs[Math.floor(Math.random() * xs.length)];

/** This user's identity, made once and kept; a stored colour that is not "#rrggbb" is replaced. */
export function collabUser(): Required<Author> {
  const stored = localGetJson<Partial<Author> | null>(USER_KEY, null);
  if (stored && typeof stored.id === "string" && typeof stored.name === "string" && stored.name.trim() && isHexColor(stored.color)) {
    return { id: stored.id, name: stored.name, color: stored.color };
  }
  const user = { id: crypto.randomUUID(), name: `${pick(ADJECTIVES)} ${pick(NOUNS)}`, color: pick(USER_COLORS) };
  localSet(USER_KEY, JSON.stringify(user));
  return user;
}

/** Gives this user another name (at most 60 characters), keeping the id and colour; a blank name changes nothing. */
export function renameCollabUser(name: string): Required<Author> | null {
  const t = name.trim();
  if (!t) return null;
  const user = { ...collabUser(), name: Array.from(t).slice(0, 60).join("") };
  localSet(USER_KEY, JSON.stringify(user));
  return user;
}

/** An author as shown: a colour that is not "#rrggbb" falls back to grey. */
export const safeAuthor = (a: Partial<Author> | undefined): Author => ({
  ...(a?.id ? { id: a.id } : {}),
  name: typeof a?.name === "string" && a.name ? a.name : "Someone",
  color: isHexColor(a?.color) ? a.color : FALLBACK_COLOR,
});

/** Initials: first letters of the name's words, upper-case, at most two. */
export const initials = (name: string) =>
  name.split(/\s+/).filter(Boolean).map((w) => Array.from(w)[0]).join("").toUpperCase().slice(0, 2);

export const shortDate = (iso: string) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleDateString(undefined, { month: "short", day: "numeric" });
};

export const quote = (text: string, n: number) => (Array.from(text).length > n ? `${Array.from(text).slice(0, n).join("")}…` : text);

function isComment(v: unknown): v is Comment {
  const c = v as Comment;
  return !!c && typeof c.id === "string" && typeof c.pageId === "string" && typeof c.text === "string";
}

const all = (): unknown[] => useWorkspaceStore.getState().comments;
function write(next: unknown[]): void {
  useWorkspaceStore.setState({ comments: next });
  markDirty();
}

export const pageComments = (pageId: string): Comment[] => all().filter(isComment).filter((c) => c.pageId === pageId);

export function addComment(c: Omit<Comment, "id" | "replies" | "resolved" | "createdAt">): Comment | null {
  if (!c.text.trim()) return null;
  const comment: Comment = { ...c, text: c.text.trim(), author: safeAuthor(c.author), id: crypto.randomUUID(), replies: [], resolved: false, createdAt: new Date().toISOString() };
  write([...all(), comment]);
  return comment;
}

function update(id: string, f: (c: Comment) => Comment | null): void {
  const next: unknown[] = [];
  let changed = false;
  for (const c of all()) {
    if (!isComment(c) || c.id !== id) {
      next.push(c);
      continue;
    }
    const u = f(c);
    changed = true;
    if (u) next.push(u);
  }
  if (changed) write(next);
}

export const setResolved = (id: string, resolved: boolean) => update(id, (c) => ({ ...c, resolved }));
export const deleteComment = (id: string) => update(id, () => null);
export function addReply(id: string, text: string, author: Author): void {
  if (!text.trim()) return;
  update(id, (c) => ({ ...c, replies: [...(c.replies ?? []), { id: crypto.randomUUID(), text: text.trim(), author: safeAuthor(author), createdAt: new Date().toISOString() }] }));
}

/** Ranges that moved with edits are written back, so a reopened page paints the same words. */
export function writeBackRanges(pageId: string, ranges: { id: string; from: number; to: number }[]): boolean {
  const moved = new Map(ranges.map((r) => [r.id, r]));
  let changed = false;
  const next = all().map((c) => {
    if (!isComment(c) || c.pageId !== pageId) return c;
    const r = moved.get(c.id);
    if (!r || (r.from === c.from && r.to === c.to)) return c;
    changed = true;
    return { ...c, from: r.from, to: r.to };
  });
  if (changed) write(next);
  return changed;
}
