// The "note-capture" review card ("Save to notes"): the text, kind and list a
// capture was read as, for the user to check; saving runs `notes.confirm_capture`.

import { useState } from "react";
import type { CaptureKind } from "./capture";
import { cardHint, confirmCapture, type CapturePrefill } from "./review";
import "./notes.css";

export function CaptureCard({ state, close }: { state: unknown; close: () => void }) {
  const pre = (state ?? {}) as Partial<CapturePrefill>;
  const [text, setText] = useState(pre.text ?? "");
  const [kind, setKind] = useState<CaptureKind>(pre.kind ?? "note");
  const [list, setList] = useState(pre.list ?? "inbox");
  const [error, setError] = useState("");
  const hint = text.trim() ? cardHint(text, kind, list) : "";
  const save = () => {
    const r = confirmCapture({ text, kind, list, ...(pre.source ? { source: pre.source } : {}) });
    if (!r.ok) {
      setError(r.error);
      return;
    }
    close();
  };
  return (
    <div className="notes-card" data-note-capture>
      <label>
        Note
        <textarea value={text} placeholder="What do you want to capture?" onChange={(e) => setText(e.target.value)} rows={3} autoFocus />
      </label>
      <div className="notes-card-row">
        <label>
          Kind
          <select value={kind} onChange={(e) => setKind(e.target.value as CaptureKind)}>
            <option value="note">note</option>
            <option value="task">task</option>
            <option value="reminder">reminder</option>
          </select>
        </label>
        <label>
          List
          <input value={list} placeholder="inbox" onChange={(e) => setList(e.target.value)} />
        </label>
      </div>
      {hint && <p className={hint.startsWith("No time") ? "warn" : "hint"}>{hint}</p>}
      {error && <p className="error">{error}</p>}
      <div className="notes-card-actions">
        <button type="button" className="primary" data-confirm onClick={save}>
          Save to notes
        </button>
        <button type="button" onClick={close}>
          Cancel
        </button>
      </div>
    </div>
  );
}

