// The consent card: the tool, what it will do, the exact arguments it will
// run with, and the user's answer — approve, edit the arguments (re-checked
// and re-aimed before they can be approved) or refuse.

import { useState } from "react";
import { cardAnswers } from "./mirror";
import { useActivityState } from "./store";

/** `keys`: the window has the prompt bar, whose Enter and Escape answer the card. */
export function ConsentCard({ keys = true }: { keys?: boolean } = {}) {
  const pending = useActivityState((s) => s.pending);
  const dispatching = useActivityState((s) => s.dispatching);
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const [parseError, setParseError] = useState<string | null>(null);
  if (!pending) return null;
  const busy = dispatching === pending.id;
  const edit = editing?.id === pending.id ? editing : null;
  const shown = JSON.stringify(pending.args, null, 2);

  const applyEdit = () => {
    if (!edit) return;
    let parsed: unknown;
    try {
      parsed = JSON.parse(edit.text);
    } catch (e) {
      setParseError(`Not valid JSON: ${e instanceof Error ? e.message : String(e)}`);
      return;
    }
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) {
      setParseError("The arguments must be a JSON object.");
      return;
    }
    setParseError(null);
    setEditing(null);
    // Arguments other than those shown are re-checked and shown again; they run only once approved as shown.
    cardAnswers().submit(pending.id, parsed as Record<string, unknown>);
  };

  return (
    <section className="consent-card" role="alertdialog" aria-label="Approval needed" data-pending={pending.id}>
      <header className="consent-head">
        <strong>Approval needed</strong>
        <code className="consent-tool">{pending.tool.name}</code>
      </header>
      <p className="consent-description">{pending.tool.description.trim() || `Run ${pending.tool.name}. This calls an external tool and cannot be undone.`}</p>
      {edit ? (
        <>
          <textarea
            className="consent-editor"
            aria-label="Arguments"
            spellCheck={false}
            value={edit.text}
            onChange={(e) => setEditing({ id: pending.id, text: e.target.value })}
            rows={Math.min(16, Math.max(4, edit.text.split("\n").length + 1))}
          />
          <p className="consent-note muted">Editing an argument re-approves against the new value — the run fires exactly what you see here.</p>
          {parseError && <p className="consent-error">{parseError}</p>}
        </>
      ) : (
        <pre className="consent-args" aria-label="Arguments">
          {shown}
        </pre>
      )}
      {pending.editError && <p className="consent-error">{pending.editError}</p>}
      <div className="consent-actions">
        {edit ? (
          <>
            <button type="button" className="primary" onClick={applyEdit}>
              Apply edit
            </button>
            <button
              type="button"
              onClick={() => {
                setEditing(null);
                setParseError(null);
              }}
            >
              Discard edit
            </button>
          </>
        ) : (
          <>
            <button type="button" className="primary" disabled={busy} onClick={() => cardAnswers().submit(pending.id, pending.args)}>
              {busy ? "Running…" : "Approve ↵"}
            </button>
            <button type="button" disabled={busy} onClick={() => setEditing({ id: pending.id, text: shown })}>
              Edit arguments
            </button>
            <button type="button" disabled={busy} onClick={() => cardAnswers().cancel(pending.id)}>
              Cancel
            </button>
          </>
        )}
      </div>
      {keys && !edit && <p className="consent-keys muted">↵ approve · esc cancel</p>}
    </section>
  );
}
