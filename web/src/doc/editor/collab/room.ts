// Collaboration rooms: one shared Yjs document per page of a session, in the
// room "<session>-<page id>". In the desktop shell the room lives only in the
// browser's local database (its page policy allows no websocket), so it has
// no peers; served on its own the page syncs through a websocket relay.

import * as Y from "yjs";
import { IndexeddbPersistence } from "y-indexeddb";
import { WebsocketProvider } from "y-websocket";
import type { Editor } from "@tiptap/core";
import { prosemirrorJSONToYXmlFragment, yCursorPlugin, ySyncPlugin, ySyncPluginKey, yCursorPluginKey, yXmlFragmentToProsemirrorJSON } from "@tiptap/y-tiptap";
import { isEmptyDoc } from "../../format";
import { isHexColor, type Author } from "../comments";

export type CollabMode = "desktop" | "relay";

export interface RoomOptions {
  session: string;
  pageId: string;
  mode: CollabMode;
  /** The relay's address (relay mode). */
  relayUrl?: string;
  user: Required<Author>;
  /** A WebSocket class for environments without one (tests). */
  WebSocketImpl?: typeof WebSocket;
}

export const roomName = (session: string, pageId: string) => `${session}-${pageId}`;

/** The relay: the build setting's address, else this page's own host over ws or wss. */
export function relayAddress(configured: string | undefined, loc: { protocol: string; host: string }): string {
  if (configured && /^wss?:\/\//i.test(configured)) return configured;
  return `${loc.protocol === "https:" ? "wss" : "ws"}://${loc.host}`;
}

/** A peer as shown: the name is text, the colour only "#rrggbb". */
export interface Peer { clientId: number; name: string; color: string }
export function peerOf(clientId: number, state: unknown): Peer | null {
  const u = (state as { user?: { name?: unknown; color?: unknown } } | null)?.user;
  if (!u || typeof u.name !== "string" || !u.name.trim()) return null;
  if (!isHexColor(u.color)) return null;
  return { clientId, name: u.name.slice(0, 60), color: u.color };
}

export class Room {
  readonly doc = new Y.Doc();
  readonly fragment: Y.XmlFragment;
  readonly local: IndexeddbPersistence;
  readonly relay: WebsocketProvider | null;
  readonly name: string;

  constructor(readonly opts: RoomOptions) {
    this.name = roomName(opts.session, opts.pageId);
    this.fragment = this.doc.getXmlFragment("default");
    this.local = new IndexeddbPersistence(this.name, this.doc);
    this.relay =
      opts.mode === "relay" && opts.relayUrl
        ? new WebsocketProvider(opts.relayUrl, this.name, this.doc, { WebSocketPolyfill: opts.WebSocketImpl as never, connect: true })
        : null;
    this.relay?.awareness.setLocalStateField("user", { name: opts.user.name, color: opts.user.color, id: opts.user.id });
  }

  /** Resolves once the local database has loaded and, with a relay, the first sync is done. */
  async synced(timeoutMs = 10000): Promise<boolean> {
    const relay = this.relay;
    const relaySynced = relay
      ? new Promise<boolean>((resolve) => {
          if (relay.synced) return resolve(true);
          const on = (s: boolean) => {
            if (!s) return;
            relay.off("sync", on);
            resolve(true);
          };
          relay.on("sync", on);
        })
      : Promise.resolve(true);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<boolean>((r) => (timer = setTimeout(() => r(false), timeoutMs)));
    try {
      return await Promise.race([Promise.all([this.local.whenSynced, relaySynced]).then(() => true), late]);
    } finally {
      clearTimeout(timer);
    }
  }

  /** The other users of the room (none in the desktop shell). */
  peers(): Peer[] {
    if (!this.relay) return [];
    const out: Peer[] = [];
    this.relay.awareness.getStates().forEach((state, id) => {
      if (id === this.doc.clientID) return;
      const p = peerOf(id, state);
      if (p) out.push(p);
    });
    return out;
  }

  /** Leaving disconnects the providers and clears the room's local data. */
  async leave(): Promise<void> {
    this.relay?.destroy();
    await this.local.clearData();
    this.doc.destroy();
  }
}

/** A caret whose name is text and whose colour went through the "#rrggbb" check. */
function caret(user: { name?: unknown; color?: unknown }): HTMLElement {
  const color = isHexColor(user.color) ? user.color : "#64748b";
  const el = document.createElement("span");
  el.className = "collab-caret";
  el.style.borderColor = color;
  const label = document.createElement("span");
  label.className = "collab-caret-label";
  label.style.backgroundColor = color;
  label.textContent = typeof user.name === "string" ? user.name.slice(0, 60) : "";
  el.append(label);
  return el;
}

/**
 * Binds the editor to the room once it has synced. An empty room is seeded
 * from the page; a room with content replaces the page's content in one step
 * the editor's undo takes back; an empty room never empties the page.
 */
export async function bindEditor(editor: Editor, room: Room): Promise<() => void> {
  await room.synced();
  if (editor.isDestroyed) return () => {};
  if (room.fragment.length === 0) {
    const json = editor.getJSON();
    if (!isEmptyDoc(json)) prosemirrorJSONToYXmlFragment(editor.schema, json, room.fragment);
  } else {
    const shared = yXmlFragmentToProsemirrorJSON(room.fragment);
    if (JSON.stringify(shared) !== JSON.stringify(editor.getJSON())) editor.chain().setContent(shared as never, { emitUpdate: true }).run();
  }
  editor.registerPlugin(ySyncPlugin(room.fragment));
  if (room.relay) editor.registerPlugin(yCursorPlugin(room.relay.awareness, { cursorBuilder: caret }));
  return () => {
    if (editor.isDestroyed) return;
    editor.unregisterPlugin(ySyncPluginKey);
    if (room.relay) editor.unregisterPlugin(yCursorPluginKey);
  };
}
