// The collaboration session of this window as the bars see it: its id, the
// invite link and the controls that start, join or leave it. The shared
// documents themselves (Yjs) load with the editor; leaving tells them to go.

import { create } from "zustand";

interface SessionState { id: string | null; copiedUntil: number }
export const useCollabSession = create<SessionState>(() => ({ id: null, copiedUntil: 0 }));

/** How long "Link copied" shows after the invite link went on the clipboard. */
const COPIED_MS = 2000;
const PLAIN_ID = /^[A-Za-z0-9_-]{4,64}$/;

/** A random session id for a new session. */
const newSessionId = () => crypto.randomUUID().replace(/-/g, "").slice(0, 16);

/** The link that invites others: this page's address with "?session=<id>". */
function sessionLink(loc: { origin: string; pathname: string }, id: string): string {
  return `${loc.origin}${loc.pathname}?session=${encodeURIComponent(id)}`;
}

/** A session id from a "?session=" link, only as a plain id: joining always waits for the user. */
export function sessionFromSearch(search: string): string | null {
  const id = new URLSearchParams(search).get("session");
  return id && PLAIN_ID.test(id) ? id : null;
}

/** Puts the current session's invite link on the clipboard; false when no session is on or the clipboard refused it. */
export async function copyInviteLink(): Promise<boolean> {
  const id = useCollabSession.getState().id;
  if (!id || !navigator.clipboard) return false;
  const copied = await navigator.clipboard.writeText(sessionLink(location, id)).then(
    () => true,
    () => false,
  );
  // "Link copied" only when it was.
  if (copied) useCollabSession.setState({ copiedUntil: Date.now() + COPIED_MS });
  return copied;
}

export async function startSession(): Promise<string> {
  const id = newSessionId();
  useCollabSession.setState({ id });
  await copyInviteLink();
  return id;
}

export function joinSession(id: string): void {
  if (!PLAIN_ID.test(id)) return;
  useCollabSession.setState({ id });
}

const onLeave = new Set<() => Promise<void>>();
/** Work to do when the session is left (the rooms disconnect and clear their local data). */
export function whenSessionLeft(fn: () => Promise<void>): void {
  onLeave.add(fn);
}

export async function leaveSession(): Promise<void> {
  useCollabSession.setState({ id: null, copiedUntil: 0 });
  await Promise.all([...onLeave].map((fn) => fn().catch(() => {})));
}
