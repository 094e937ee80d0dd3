// The shared documents of the collaboration session: one room per page,
// created when an editor binds to it, disconnected and cleared when the
// session is left.

import { isShell } from "../../../core/shell";
import { relayAddress, Room, type CollabMode } from "./room";
import { whenSessionLeft } from "./sessionState";
import { renameCollabUser, type Author } from "../comments";

const rooms = new Map<string, Room>();

export const collabMode = (): CollabMode => (isShell() ? "desktop" : "relay");
const configuredRelay = (): string | undefined => (import.meta.env?.VITE_HALM_COLLAB_RELAY as string | undefined) || undefined;

whenSessionLeft(async () => {
  const all = [...rooms.values()];
  rooms.clear();
  await Promise.all(all.map((r) => r.leave().catch(() => {})));
});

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

/** Renames this user: later comments carry the new name and the rooms of the session show it at once. */
export function renameInSession(name: string): Required<Author> | null {
  const user = renameCollabUser(name);
  if (user) for (const r of rooms.values()) r.showAs(user);
  return user;
}
