// The problem-report note: an optional text, then the report is filed with its context.

import { useEffect, useRef, useState } from "react";
import { fileBug } from "../services/problemReports";
import { Modal } from "./Modal";
import { setLayers } from "./layers";

export function ReportDialog() {
  const [note, setNote] = useState("");
  const ref = useRef<HTMLTextAreaElement>(null);
  useEffect(() => ref.current?.focus(), []);
  const send = () => {
    setLayers({ report: false });
    void fileBug({ source: "menu", note: note.trim() || undefined });
  };
  return (
    <Modal title="Report a bug" onClose={() => setLayers({ report: false })} width={440}>
      <p className="muted">
        The agent attaches the context automatically — app, last run, routing, recent logs (PII-scrubbed). Anything you add helps; leaving it empty is fine.
      </p>
      <textarea
        ref={ref}
        rows={3}
        placeholder="What went wrong? (optional)"
        value={note}
        onChange={(e) => setNote(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) send();
        }}
      />
      <footer>
        <button type="button" onClick={() => setLayers({ report: false })}>
          Cancel
        </button>
        <button type="button" className="primary" onClick={send}>
          Send report
        </button>
      </footer>
    </Modal>
  );
}
