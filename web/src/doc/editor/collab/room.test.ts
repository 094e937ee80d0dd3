import "fake-indexeddb/auto";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import http from "node:http";
import type { AddressInfo } from "node:net";
// @ts-expect-error the relay's socket library ships without types here
import WebSocket, { Server as WsServer } from "ws";
import { setupWSConnection } from "@y/websocket-server/utils";
import type { Editor } from "@tiptap/core";
import { createDocEditor } from "../../DocumentCanvas";
import type { DocJson } from "../../format";
import { bindEditor, peerOf, relayAddress, Room, type RoomOptions } from "./room";
import { leaveSession, sessionFromSearch } from "./sessionState";
import { renameInSession, roomFor } from "./session";
import { collabUser } from "../comments";

const p = (text: string): DocJson => (text ? { type: "paragraph", content: [{ type: "text", text }] } : { type: "paragraph" });
const doc = (...b: DocJson[]): DocJson => ({ type: "doc", content: b });
const user = (name: string, color = "#0284c7") => ({ id: name, name, color });

let server: http.Server;
let relay = "";
beforeAll(async () => {
  const wss = new WsServer({ noServer: true });
  wss.on("connection", (conn: unknown, req: http.IncomingMessage) => setupWSConnection(conn as never, req));
  server = http.createServer((_q, r) => r.end("okay"));
  server.on("upgrade", (req, socket, head) => wss.handleUpgrade(req, socket, head, (ws: unknown) => wss.emit("connection", ws, req)));
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  relay = `ws://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => server.close());

const editors: Editor[] = [];
const rooms: Room[] = [];
const make = (content: DocJson) => {
  const e = createDocEditor({ element: document.createElement("div"), content, pageId: () => "P" });
  editors.push(e);
  return e;
};
const open = (o: Partial<RoomOptions> & { session: string }) => {
  const r = new Room({ pageId: "P", mode: "relay", relayUrl: relay, user: user("A"), WebSocketImpl: WebSocket as unknown as typeof globalThis.WebSocket, ...o });
  rooms.push(r);
  return r;
};
afterEach(async () => {
  vi.unstubAllEnvs();
  vi.unstubAllGlobals();
  for (const r of rooms.splice(0)) await r.leave().catch(() => {});
  for (const e of editors.splice(0)) e.destroy();
});
const until = async (f: () => boolean, ms = 5000) => {
  const end = Date.now() + ms;
  while (!f()) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 20));
  }
};
const text = (e: Editor) => e.getText({ blockSeparator: "|" });
/** Ctrl+<letter> (with Shift) as the editor's key handling sees it. */
const key = (e: Editor, letter: string, shift = false) =>
  e.view.someProp("handleKeyDown", (f) => f(e.view, new KeyboardEvent("keydown", { key: shift ? letter.toUpperCase() : letter, ctrlKey: true, shiftKey: shift })));

describe("collaboration rooms", () => {
  it("two editors converge through the relay after concurrent typing, and each sees the other", async () => {
    const a = make(doc(p("shared start")));
    const b = make(doc(p("")));
    const ra = open({ session: "s1", user: user("Swift Hawk", "#e11d48") });
    await bindEditor(a, ra);
    const rb = open({ session: "s1", user: user("Calm River") });
    await bindEditor(b, rb);
    await until(() => text(b) === "shared start");
    a.view.dispatch(a.state.tr.insertText("A", 1));
    b.view.dispatch(b.state.tr.insertText("B", b.state.doc.content.size - 1));
    await until(() => text(a) === text(b) && text(a).includes("A") && text(a).includes("B"));
    expect(text(a)).toBe("Ashared startB");
    await until(() => ra.peers().length === 1);
    expect(ra.peers()[0]).toMatchObject({ name: "Calm River", color: "#0284c7" });
  });

  it("joining a room with content replaces the page, and undo in the session cannot take the room's text away", async () => {
    const a = make(doc(p("room text")));
    await bindEditor(a, open({ session: "s2" }));
    const b = make(doc(p("my page")));
    const unbind = await bindEditor(b, open({ session: "s2" }));
    expect(text(b)).toBe("room text");
    key(b, "z");
    b.commands.undo();
    expect(text(b)).toBe("room text");
    // Out of the session the editor's own history is back.
    unbind();
    b.view.dispatch(b.state.tr.insertText("!", b.state.doc.content.size - 1));
    expect(text(b)).toBe("room text!");
    b.commands.undo();
    expect(text(b)).toBe("room text");
  });

  it("Ctrl+Z in one editor of a session takes back only that editor's typing, and Ctrl+Shift+Z brings it back", async () => {
    const a = make(doc(p("shared")));
    const b = make(doc(p("")));
    await bindEditor(a, open({ session: "u1" }));
    await bindEditor(b, open({ session: "u1", user: user("B") }));
    await until(() => text(b) === "shared");
    a.view.dispatch(a.state.tr.insertText("alpha ", 1));
    await until(() => text(b) === "alpha shared");
    b.view.dispatch(b.state.tr.insertText(" beta", b.state.doc.content.size - 1));
    await until(() => text(a) === "alpha shared beta");
    key(a, "z");
    expect(text(a)).toBe("shared beta");
    await until(() => text(b) === "shared beta");
    key(a, "z", true);
    await until(() => text(b) === "alpha shared beta");
    key(b, "z");
    await until(() => text(a) === "alpha shared");
  });

  it("in desktop mode two windows of one session share their typing on this computer", async () => {
    const a = make(doc(p("one")));
    const b = make(doc(p("")));
    const ra = new Room({ session: "w1", pageId: "P", mode: "desktop", user: user("A") });
    const rb = new Room({ session: "w1", pageId: "P", mode: "desktop", user: user("A") });
    rooms.push(ra, rb);
    await bindEditor(a, ra);
    await bindEditor(b, rb);
    await until(() => text(b) === "one");
    b.view.dispatch(b.state.tr.insertText(" two", b.state.doc.content.size - 1));
    await until(() => text(a) === "one two");
    key(b, "z");
    await until(() => text(a) === "one");
  });

  it("an empty page joining an empty room stays as it is, and a page seeds an empty room", async () => {
    const a = make(doc(p("")));
    const ra = open({ session: "s3" });
    await bindEditor(a, ra);
    expect(ra.fragment.length).toBe(0);
    const b = make(doc(p("seed me")));
    const rb = open({ session: "s4" });
    await bindEditor(b, rb);
    expect(text(b)).toBe("seed me");
    expect(rb.fragment.length).toBe(1);
  });

  it("in desktop mode the room survives a reload and leaving clears it", async () => {
    const a = make(doc(p("kept locally")));
    const r1 = new Room({ session: "d1", pageId: "P", mode: "desktop", user: user("A") });
    await bindEditor(a, r1);
    expect(r1.relay).toBeNull();
    await new Promise((r) => setTimeout(r, 50));
    r1.local.destroy();
    r1.doc.destroy();
    const b = make(doc(p("")));
    const r2 = new Room({ session: "d1", pageId: "P", mode: "desktop", user: user("A") });
    await bindEditor(b, r2);
    expect(text(b)).toBe("kept locally");
    await r2.leave();
    const r3 = new Room({ session: "d1", pageId: "P", mode: "desktop", user: user("A") });
    rooms.push(r3);
    await r3.synced();
    expect(r3.fragment.length).toBe(0);
  });

  it("renaming this user shows the new name to the others in the session at once and keeps its id and colour", async () => {
    vi.stubEnv("VITE_HALM_COLLAB_RELAY", relay);
    vi.stubGlobal("WebSocket", WebSocket);
    const me = collabUser();
    const mine = roomFor("s-rename", "P", me);
    rooms.push(mine);
    const other = open({ session: "s-rename", user: user("Calm River") });
    await until(() => other.peers().some((x) => x.name === me.name));
    expect(renameInSession("  Ada Lovelace  ")).toMatchObject({ id: me.id, name: "Ada Lovelace", color: me.color });
    await until(() => other.peers().some((x) => x.name === "Ada Lovelace"));
    expect(other.peers().map((x) => x.name)).toEqual(["Ada Lovelace"]);
    expect(renameInSession("   ")).toBeNull();
    expect(collabUser()).toEqual({ id: me.id, name: "Ada Lovelace", color: me.color });
    expect(renameInSession("é".repeat(80))!.name).toBe("é".repeat(60));
    await leaveSession();
  });

  it.each<[string, unknown, boolean]>([
    ["a valid peer", { user: { name: "Bold Star", color: "#7c3aed" } }, true],
    ["a colour carrying style", { user: { name: "X", color: "red;background:url(x)" } }, false],
    ["a short colour", { user: { name: "X", color: "#fff" } }, false],
    ["no name", { user: { color: "#7c3aed" } }, false],
  ])("peer: %s", (_n, state, ok) => {
    expect(peerOf(7, state) !== null).toBe(ok);
  });

  it.each<[string, string | null]>([
    ["?session=abcd1234", "abcd1234"],
    ["?session=a%22onload", null],
    ["?other=1", null],
  ])("a link %s names session %s (and never joins by itself)", (search, id) => {
    expect(sessionFromSearch(search)).toBe(id);
  });

  it("the relay address is the build setting, else the page's own host", () => {
    expect(relayAddress("wss://relay.example/r", { protocol: "http:", host: "h" })).toBe("wss://relay.example/r");
    expect(relayAddress(undefined, { protocol: "https:", host: "app.example:8443" })).toBe("wss://app.example:8443");
    expect(relayAddress("javascript:x", { protocol: "http:", host: "h:1" })).toBe("ws://h:1");
  });
});
