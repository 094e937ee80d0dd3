// The session indicator and its controls beside the bar, and the join prompt
// a "?session=" link opens (a link never joins by itself: joining seeds the
// room with this page).

import { useEffect, useRef, useState } from "react";
import type { Editor } from "@tiptap/core";
import { collabUser } from "../comments";
import { bindEditor, type Peer } from "./room";
import { collabMode, renameInSession, roomFor } from "./session";
import { joinSession, leaveSession, sessionFromSearch, startSession, useCollabSession } from "./sessionState";

/** Binds the editor to its page's room while a session is on. */
export function useCollabBinding(editor: Editor, pageId: string): Peer[] {
  const id = useCollabSession((s) => s.id);
  const [peers, setPeers] = useState<Peer[]>([]);
  useEffect(() => {
    if (!id) return;
    const room = roomFor(id, pageId, collabUser());
    let unbind: (() => void) | null = null;
    let gone = false;
    void bindEditor(editor, room).then((u) => (gone ? u() : (unbind = u)));
    const timer = setInterval(() => setPeers(room.peers()), 1000);
    return () => {
      gone = true;
      clearInterval(timer);
      unbind?.();
      setPeers([]);
    };
  }, [editor, pageId, id]);
  return peers;
}

/** This user's name in the session (and on their comments); a click edits it, Enter or leaving the field keeps it, Escape does not. */
function YourName() {
  const [name, setName] = useState(() => collabUser().name);
  const [draft, setDraft] = useState<string | null>(null);
  // Escape closes the field without keeping it, even if leaving it reports a blur.
  const cancelled = useRef(false);
  const keep = () => {
    if (draft === null || cancelled.current) return;
    const user = renameInSession(draft);
    if (user) setName(user.name);
    setDraft(null);
  };
  if (draft !== null)
    return (
      <input
        className="doc-collab-name"
        aria-label="Your name"
        autoFocus
        maxLength={60}
        value={draft}
        onChange={(e) => setDraft(e.target.value)}
        onBlur={keep}
        onKeyDown={(e) => {
          if (e.key === "Enter") keep();
          else if (e.key === "Escape") {
            cancelled.current = true;
            setDraft(null);
          }
        }}
      />
    );
  return (
    <button type="button" className="doc-bar-btn doc-collab-you" title="Your name in this session and on your comments — click to change it" onClick={() => ((cancelled.current = false), setDraft(name))}>
      You: {name}
    </button>
  );
}

export function CollabControls({ peers }: { peers: Peer[] }) {
  const { id, copiedUntil } = useCollabSession();
  const [, tick] = useState(0);
  const [asking, setAsking] = useState<string | null>(() => sessionFromSearch(location.search));
  const [joining, setJoining] = useState(false);
  const [joinId, setJoinId] = useState("");
  useEffect(() => {
    if (copiedUntil <= Date.now()) return;
    const t = setTimeout(() => tick((x) => x + 1), copiedUntil - Date.now());
    return () => clearTimeout(t);
  }, [copiedUntil]);
  const desktop = collabMode() === "desktop";
  return (
    <span className="doc-collab">
      {id ? (
        <>
          <span className="doc-collab-indicator" title={desktop ? "This session is kept on this computer only: the desktop app has no relay, so no one else can join it." : "Live session"}>
            {copiedUntil > Date.now() ? "Link copied" : desktop ? "Session (local only — no peers in the desktop app)" : `Session · ${peers.length} other${peers.length === 1 ? "" : "s"}`}
          </span>
          <YourName />
          {peers.map((p) => (
            <span key={p.clientId} className="doc-collab-peer" style={{ borderColor: p.color }}>{p.name}</span>
          ))}
          <button type="button" className="doc-bar-btn" onClick={() => void leaveSession()}>Leave</button>
        </>
      ) : joining ? (
        <span className="doc-collab-join">
          <input aria-label="Session id" placeholder="Session id" value={joinId} onChange={(e) => setJoinId(e.target.value.trim())} onKeyDown={(e) => e.key === "Enter" && (joinSession(joinId), setJoining(false))} />
          <button type="button" onClick={() => (joinSession(joinId), setJoining(false))}>Join</button>
          <button type="button" onClick={() => setJoining(false)}>Cancel</button>
        </span>
      ) : (
        <>
          <button type="button" className="doc-bar-btn" onClick={() => void startSession()}>Share</button>
          <button type="button" className="doc-bar-btn" onClick={() => setJoining(true)}>Join</button>
        </>
      )}
      {asking && !id && (
        <div className="doc-modal-backdrop">
          <div className="doc-modal" role="dialog" aria-label="Join session">
            <h2>Join a shared session?</h2>
            <p>Joining session {asking} shares this page with everyone in it.</p>
            <div className="doc-modal-actions">
              <button type="button" onClick={() => setAsking(null)}>Not now</button>
              <button type="button" className="primary" onClick={() => (joinSession(asking), setAsking(null))}>Join</button>
            </div>
          </div>
        </div>
      )}
    </span>
  );
}
