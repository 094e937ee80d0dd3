// Collaboration rooms: one shared Yjs document per page of a session, in the
// room "<session>-<page id>". In the desktop shell the room lives only in the
// browser's local database (its page policy allows no websocket), so it has
// no peers; served on its own the page syncs through a websocket relay.

import * as Y from "yjs";
import { IndexeddbPersistence } from "y-indexeddb";
import { WebsocketProvider } from "y-websocket";
import type { Editor } from "@tiptap/core";
import { keydownHandler } from "@tiptap/pm/keymap";
import { Plugin, PluginKey, type EditorState } from "@tiptap/pm/state";
import { defaultDeleteFilter, defaultProtectedNodes, prosemirrorJSONToYXmlFragment, redo, undo, yCursorPlugin, ySyncPlugin, ySyncPluginKey, yCursorPluginKey, yUndoPlugin, yUndoPluginKey, yXmlFragmentToProsemirrorJSON } from "@tiptap/y-tiptap";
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

/**
 * The windows of this app on this computer that share a room: each change is
 * posted to the others of the same origin, and a window that opens the room
 * asks them for what it lacks. Nothing leaves the computer.
 */
class LocalWindows {
  private readonly channel: BroadcastChannel;
  constructor(name: string, private readonly doc: Y.Doc) {
    this.channel = new BroadcastChannel(`halm-collab:${name}`);
    this.channel.onmessage = (e: MessageEvent) => {
      const m = e.data as { kind?: unknown; data?: unknown };
      if (!m || !ArrayBuffer.isView(m.data)) return;
      const bytes = new Uint8Array(m.data.buffer, m.data.byteOffset, m.data.byteLength);
      if (m.kind === "update") Y.applyUpdate(doc, bytes, this);
      else if (m.kind === "have") this.channel.postMessage({ kind: "update", data: Y.encodeStateAsUpdate(doc, bytes) });
    };
    doc.on("update", this.onUpdate);
    doc.on("destroy", () => this.close());
    this.channel.postMessage({ kind: "have", data: Y.encodeStateVector(doc) });
  }
  private readonly onUpdate = (update: Uint8Array, origin: unknown) => {
    if (origin !== this) this.channel.postMessage({ kind: "update", data: update });
  };
  private closed = false;
  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.doc.off("update", this.onUpdate);
    this.channel.close();
  }
}

export class Room {
  readonly doc = new Y.Doc();
  readonly fragment: Y.XmlFragment;
  readonly local: IndexeddbPersistence;
  readonly relay: WebsocketProvider | null;
  readonly name: string;
  private readonly windows: LocalWindows | null;

  constructor(readonly opts: RoomOptions) {
    this.name = roomName(opts.session, opts.pageId);
    this.fragment = this.doc.getXmlFragment("default");
    this.local = new IndexeddbPersistence(this.name, this.doc);
    this.windows = opts.mode === "desktop" && typeof BroadcastChannel !== "undefined" ? new LocalWindows(this.name, this.doc) : null;
    this.relay =
      opts.mode === "relay" && opts.relayUrl
        ? new WebsocketProvider(opts.relayUrl, this.name, this.doc, { WebSocketPolyfill: opts.WebSocketImpl as never, connect: true })
        : null;
    this.showAs(opts.user);
  }

  /** What the other users see of this one: its cursor's name and colour. */
  showAs(user: Required<Author>): void {
    this.relay?.awareness.setLocalStateField("user", { name: user.name, color: user.color, id: user.id });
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
    this.windows?.close();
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

const sharedUndoKeysKey = new PluginKey("collabUndoKeys");
const sharedUndoKeys = () =>
  new Plugin({ key: sharedUndoKeysKey, props: { handleKeyDown: keydownHandler({ "Mod-z": (s) => sharedUndo(s), "Mod-y": (s) => sharedRedo(s), "Mod-Shift-z": (s) => sharedRedo(s), "Mod-Shift-Z": (s) => sharedRedo(s) }) } });

/** Whether the editor's undo is the shared document's (a collaboration session is bound). */
const sharedUndoActive = (state: EditorState): boolean => !!yUndoPluginKey.getState(state);
/** Takes back this user's last change to the shared document (never another user's). */
const sharedUndo = (state: EditorState): boolean => !!undo(state);
const sharedRedo = (state: EditorState): boolean => !!redo(state);

/** One step of the editor's history (the shared document's in a session), for the menu and the page events. */
export function historyStep(editor: Editor, op: "undo" | "redo"): boolean {
  if (sharedUndoActive(editor.state)) return op === "undo" ? sharedUndo(editor.state) : sharedRedo(editor.state);
  return op === "undo" ? editor.can().undo() && editor.commands.undo() : editor.can().redo() && editor.commands.redo();
}
export function canStep(editor: Editor, op: "undo" | "redo"): boolean {
  const shared = yUndoPluginKey.getState(editor.state) as { undoManager?: Y.UndoManager } | undefined;
  if (shared?.undoManager) return (op === "undo" ? shared.undoManager.undoStack : shared.undoManager.redoStack).length > 0;
  return op === "undo" ? editor.can().undo() : editor.can().redo();
}

/**
 * Binds the editor to the room once it has synced. An empty room is seeded
 * from the page; a room with content replaces the page's content in one step
 * the editor's undo takes back; an empty room never empties the page.
 * While bound, the editor's own undo history is off: undo and redo go
 * through the shared document, which takes back only this user's changes.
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
  // This user's changes to the shared document, for undo. The plugin that shows it ends it whenever the
  // editor's plugins are reconfigured; it must live as long as the binding instead.
  const manager = new Y.UndoManager(room.fragment, {
    trackedOrigins: new Set([ySyncPluginKey]),
    deleteFilter: (item) => defaultDeleteFilter(item, defaultProtectedNodes),
    captureTransaction: (tr) => tr.meta.get("addToHistory") !== false,
  });
  const endManager = manager.destroy.bind(manager);
  manager.destroy = () => {};
  const history = editor.state.plugins.find((pl) => (pl as unknown as { key: string }).key.startsWith("history$"));
  const added = [ySyncPlugin(room.fragment), ...(room.relay ? [yCursorPlugin(room.relay.awareness, { cursorBuilder: caret })] : []), yUndoPlugin({ undoManager: manager })];
  // One reconfiguration: the editor's own history leaves, the shared undo's keys go ahead of the editor's.
  editor.registerPlugin(sharedUndoKeys(), (keys, plugins) => [keys, ...plugins.filter((pl) => pl !== history), ...added]);
  return () => {
    if (editor.isDestroyed) return endManager();
    editor.unregisterPlugin([sharedUndoKeysKey, yUndoPluginKey, ySyncPluginKey, ...(room.relay ? [yCursorPluginKey] : [])]);
    endManager();
    if (history) editor.registerPlugin(history);
  };
}
