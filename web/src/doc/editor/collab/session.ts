// The collaboration session of this window: started (a new id, its link on
// the clipboard), joined (only ever by the user's choice) or left (every
// room's providers disconnected and their local data cleared).

import { create } from "zustand";
import { isShell } from "../../../core/shell";
import { newSessionId, relayAddress, Room, sessionLink, type CollabMode } from "./room";
import type { Author } from "../comments";

interface SessionState { id: string | null; copiedUntil: number }
export const useCollabSession = create<SessionState>(() => ({ id: null, copiedUntil: 0 }));

const rooms = new Map<string, Room>();

export const collabMode = (): CollabMode => (isShell() ? "desktop" : "relay");
const configuredRelay = (): string | undefined => (import.meta.env?.VITE_HALM_COLLAB_RELAY as string | undefined) || undefined;

export async function startSession(): Promise<string> {
  const id = newSessionId();
  useCollabSession.setState({ id, copiedUntil: Date.now() + 2000 });
  await navigator.clipboard?.writeText(sessionLink(location, id)).catch(() => {});
  return id;
}

export function joinSession(id: string): void {
  if (!/^[A-Za-z0-9_-]{4,64}$/.test(id)) return;
  useCollabSession.setState({ id });
}

export async function leaveSession(): Promise<void> {
  useCollabSession.setState({ id: null });
  const all = [...rooms.values()];
  rooms.clear();
  await Promise.all(all.map((r) => r.leave().catch(() => {})));
}

/** The page's room in the current session (one per page). */
export function roomFor(session: string, pageId: string, user: Required<Author>): Room {
  const key = `${session}-${pageId}`;
  let r = rooms.get(key);
  if (!r) {
    const mode = collabMode();
    r = new Room({ session, pageId, mode, user, relayUrl: mode === "relay" ? relayAddress(configuredRelay(), location) : undefined });
    rooms.set(key, r);
  }
  return r;
}
