// A preview of an .ics file: its events as text, nothing imported.

import { useMemo } from "react";
import { ICS_MAX_BYTES, ICS_TOO_LARGE, parseIcs } from "./ics";

export function IcsPreview({ bytes }: { name: string; bytes: Uint8Array }) {
  const events = useMemo(() => (bytes.length > ICS_MAX_BYTES ? null : parseIcs(new TextDecoder().decode(bytes))), [bytes]);
  if (!events) return <p className="muted">{ICS_TOO_LARGE}</p>;
  if (!events.length) return <p className="muted">No events found in the .ics.</p>;
  return (
    <ul className="ics-preview">
      {events.slice(0, 200).map((e, i) => (
        <li key={i}>
          <span className="muted">{e.allDay ? e.start.slice(0, 10) : new Date(e.start).toLocaleString("en-US")}</span> — {e.title}
          {e.location ? <span className="muted"> · {e.location}</span> : null}
        </li>
      ))}
      {events.length > 200 && <li className="muted">+{events.length - 200} more</li>}
    </ul>
  );
}
