// Comment input, the thread popover over painted text and the comment sidebar.

import { useEffect, useRef, useState } from "react";
import { addReply, collabUser, deleteComment, initials, quote, safeAuthor, setResolved, shortDate, type Comment } from "./comments";

/** The submit chord as this keyboard spells it: ⌘↵ on a Mac, Ctrl+↵ elsewhere. */
const SUBMIT_KEY = typeof navigator !== "undefined" && /Mac/.test(navigator.platform ?? "") ? "⌘↵" : "Ctrl+↵";

export interface Box { left: number; top: number; bottom: number }

function place(box: Box, height = 220): React.CSSProperties {
  // Below the text, above it when there is no room.
  const below = box.bottom + 6;
  return below + height > window.innerHeight && box.top - height - 6 > 0 ? { left: box.left, top: box.top - height - 6 } : { left: box.left, top: below };
}

function useOutside(onOutside: () => void) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const down = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onOutside();
    };
    document.addEventListener("mousedown", down);
    return () => document.removeEventListener("mousedown", down);
  }, [onOutside]);
  return ref;
}

const submitKey = (e: React.KeyboardEvent, submit: () => void, cancel: () => void) => {
  if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
    e.preventDefault();
    submit();
  } else if (e.key === "Escape") {
    e.preventDefault();
    cancel();
  }
};

export function CommentInput({ box, anchorText, onSubmit, onCancel }: { box: Box; anchorText: string; onSubmit: (text: string) => void; onCancel: () => void }) {
  const [text, setText] = useState("");
  const ref = useOutside(onCancel);
  const submit = () => text.trim() && onSubmit(text);
  return (
    <div className="doc-comment-pop" style={place(box)} ref={ref} role="dialog" aria-label="Add comment">
      <div className="doc-comment-title">Add comment</div>
      <blockquote>{quote(anchorText, 80)}</blockquote>
      <textarea autoFocus placeholder={`Leave a comment… (${SUBMIT_KEY} to submit)`} value={text} onChange={(e) => setText(e.target.value)} onKeyDown={(e) => submitKey(e, submit, onCancel)} />
      <div className="doc-comment-actions">
        <button type="button" onClick={onCancel}>Cancel</button>
        <button type="button" className="primary" disabled={!text.trim()} onClick={submit}>Comment</button>
      </div>
    </div>
  );
}

function Header({ c, onClose, onCollapse, collapsed }: { c: Comment; onClose?: () => void; onCollapse?: () => void; collapsed?: boolean }) {
  const a = safeAuthor(c.author);
  return (
    <div className="doc-comment-head">
      {/* The colour is "#rrggbb" only (safeAuthor), so it cannot carry other style. */}
      <span className="doc-comment-avatar" style={{ background: a.color }}>{initials(a.name)}</span>
      <span className="doc-comment-name">{a.name}</span>
      <span className="doc-comment-date">{shortDate(c.createdAt)}</span>
      <span className="doc-comment-tools">
        <button type="button" onClick={() => setResolved(c.id, !c.resolved)}>{c.resolved ? "Reopen" : "Resolve"}</button>
        <button type="button" onClick={() => deleteComment(c.id)}>Delete</button>
        {onCollapse && <button type="button" onClick={onCollapse}>{collapsed ? "Expand" : "Collapse"}</button>}
        {onClose && <button type="button" onClick={onClose}>Close</button>}
      </span>
    </div>
  );
}

function Replies({ c }: { c: Comment }) {
  return (
    <>
      {(c.replies ?? []).map((r) => {
        const a = safeAuthor(r.author);
        return (
          <div className="doc-comment-reply" key={r.id}>
            <span className="doc-comment-avatar small" style={{ background: a.color }}>{initials(a.name)}</span>
            <b>{a.name}</b> {r.text}
          </div>
        );
      })}
    </>
  );
}

function ReplyField({ c, placeholder, onDone }: { c: Comment; placeholder: string; onDone?: () => void }) {
  const [text, setText] = useState("");
  const send = () => {
    if (!text.trim()) return;
    addReply(c.id, text, collabUser());
    setText("");
    onDone?.();
  };
  return (
    <>
      <textarea className="doc-comment-reply-field" placeholder={placeholder} value={text} onChange={(e) => setText(e.target.value)} onKeyDown={(e) => submitKey(e, send, () => (setText(""), onDone?.()))} />
      {onDone && (
        <div className="doc-comment-actions">
          <button type="button" onClick={onDone}>Cancel</button>
          <button type="button" className="primary" onClick={send}>Reply</button>
        </div>
      )}
    </>
  );
}

export function CommentThread({ c, box, onClose }: { c: Comment; box: Box; onClose: () => void }) {
  const ref = useOutside(onClose);
  return (
    <div className="doc-comment-pop" style={place(box, 280)} ref={ref} role="dialog" aria-label="Comment" data-comment={c.id}>
      <Header c={c} onClose={onClose} />
      <blockquote>{quote(c.anchorText, 60)}</blockquote>
      <div className="doc-comment-text">{c.text}</div>
      <Replies c={c} />
      <ReplyField c={c} placeholder="Reply… (⌘↵ to send)" />
    </div>
  );
}

function Card({ c, onJump }: { c: Comment; onJump: (c: Comment) => void }) {
  const [collapsed, setCollapsed] = useState(false);
  const [replying, setReplying] = useState(false);
  return (
    <div className={`doc-comment-card${c.resolved ? " is-resolved" : ""}`} data-comment={c.id}>
      <Header c={c} collapsed={collapsed} onCollapse={() => setCollapsed(!collapsed)} />
      {!collapsed && (
        <>
          <blockquote className="doc-comment-jump" title="Click to jump to text" onClick={() => onJump(c)}>{quote(c.anchorText, 60)}</blockquote>
          <div className="doc-comment-text">{c.text}</div>
          <Replies c={c} />
          {!c.resolved && (replying ? <ReplyField c={c} placeholder="Reply… (⌘↵ to send)" onDone={() => setReplying(false)} /> : <button type="button" className="link" onClick={() => setReplying(true)}>Reply</button>)}
        </>
      )}
    </div>
  );
}

export function CommentSidebar({ comments, onJump, onClose }: { comments: Comment[]; onJump: (c: Comment) => void; onClose: () => void }) {
  const [showResolved, setShowResolved] = useState(false);
  const open = comments.filter((c) => !c.resolved);
  const resolved = comments.filter((c) => c.resolved);
  return (
    <aside className="doc-comment-sidebar" aria-label="Comments">
      <div className="doc-comment-sidebar-head">
        <b>Comments</b>
        <button type="button" onClick={onClose} aria-label="Close comments">×</button>
      </div>
      {comments.length === 0 ? (
        <div className="doc-comment-empty">
          <p>No comments yet.</p>
          <p>Select text and click the comment button to add one.</p>
        </div>
      ) : (
        <>
          {open.map((c) => <Card key={c.id} c={c} onJump={onJump} />)}
          {resolved.length > 0 && (
            <button type="button" className="link" onClick={() => setShowResolved(!showResolved)}>{resolved.length} resolved</button>
          )}
          {showResolved && resolved.map((c) => <Card key={c.id} c={c} onJump={onJump} />)}
        </>
      )}
    </aside>
  );
}
