// The inbox query's list in the morphview: sender, subject, snippet and age,
// with Mark read and Reply; a notice instead of rows when the inbox could not
// be read (or a plain note above the sample messages).

import { useState } from "react";
import type { MorphQuery, MorphResult } from "../morphview";
import { errorText } from "../core/shell";
import { isEgressForbidden } from "../net/posture";
import { activeMailAccount } from "./accounts";
import { markRead } from "./client";
import type { InboxRow } from "./query";

let openFromQuery: (row: InboxRow, reply: boolean) => string = () => "";
/** Opening a row needs the surface host, which only the mail feature's start-up holds: it hands the opener in. */
export function setInboxRowOpener(f: (row: InboxRow, reply: boolean) => string): void {
  openFromQuery = f;
}

function Row({ r }: { r: InboxRow }) {
  const [note, setNote] = useState("");
  const [unread, setUnread] = useState(r.unread);
  const mark = async () => {
    if (!unread) return setNote("Already read");
    if (r.sample || !activeMailAccount()) return setNote("Connect an email account to mark read.");
    try {
      await markRead(r.folder, r.id);
      setUnread(false);
      setNote("Marked as read");
    } catch (e) {
      setNote(isEgressForbidden(e) ? "You're in Offline mode — switch to Online to mark read." : `Couldn't mark read: ${errorText(e)}`);
    }
  };
  return (
    <li className={`inbox-row ${unread ? "unread" : ""}`} data-id={r.id}>
      <button type="button" className="link inbox-open" onClick={() => setNote(openFromQuery(r, false))}>
        <strong>{r.sender}</strong> <span>{r.subject}</span> <span className="muted">{r.snippet}</span> <span className="muted">{r.age}</span>
      </button>
      <button type="button" onClick={() => void mark()}>
        Mark read
      </button>
      <button type="button" onClick={() => setNote(openFromQuery(r, true))}>
        Reply
      </button>
      {note && <span className="muted"> {note}</span>}
    </li>
  );
}

export function InboxQueryView({ result }: { query: MorphQuery; result: MorphResult }) {
  const rows = result.rows as unknown as InboxRow[];
  const [summary, notice] = (result.markdown ?? "").split("\n");
  return (
    <div className="inbox-query">
      <p className="muted">{summary}</p>
      {notice && <div className="banner warn">{notice}</div>}
      <ul>
        {rows.map((r) => (
          <Row key={r.id} r={r} />
        ))}
      </ul>
    </div>
  );
}
