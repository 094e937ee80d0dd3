// The consent card: the tool, what it will do, the exact arguments it will
// run with, and the user's answer — approve, edit the arguments in a form
// built from the tool's schema (re-checked and re-aimed before they can be
// approved) or cancel.

import { useState } from "react";
import { argFields, argsFromFields, type ArgField } from "./argForm";
import { cardAnswers } from "./mirror";
import { useAgentActivityCenter } from "./store";

function FieldInput({ f, onChange }: { f: ArgField; onChange: (value: string) => void }) {
  const label = `${f.key}${f.required ? "" : " (optional)"}`;
  switch (f.kind) {
    case "boolean":
      return <input type="checkbox" name={f.key} aria-label={label} checked={f.value === "true"} onChange={(e) => onChange(e.target.checked ? "true" : "false")} />;
    case "choice":
      return (
        <select name={f.key} aria-label={label} value={f.value} onChange={(e) => onChange(e.target.value)}>
          {!f.options!.includes(f.value) && <option value={f.value}>{f.value || "—"}</option>}
          {f.options!.map((o) => (
            <option key={o} value={o}>
              {o}
            </option>
          ))}
        </select>
      );
    case "json":
      return (
        <textarea
          name={f.key}
          aria-label={label}
          spellCheck={false}
          value={f.value}
          onChange={(e) => onChange(e.target.value)}
          rows={Math.min(12, Math.max(2, f.value.split("\n").length + 1))}
        />
      );
    default:
      return <input type="text" inputMode={f.kind === "number" ? "decimal" : undefined} name={f.key} aria-label={label} value={f.value} onChange={(e) => onChange(e.target.value)} />;
  }
}

/** `keys`: the window has the prompt bar, whose Enter and Escape answer the card. */
export function ConsentCard({ keys = true }: { keys?: boolean } = {}) {
  const pending = useAgentActivityCenter((s) => s.pending);
  const dispatching = useAgentActivityCenter((s) => s.dispatching);
  const [editing, setEditing] = useState<{ id: string; fields: ArgField[] } | null>(null);
  const [parseError, setParseError] = useState<string | null>(null);
  if (!pending) return null;
  const busy = dispatching === pending.id;
  const edit = editing?.id === pending.id ? editing : null;
  const shown = JSON.stringify(pending.args, null, 2);

  const applyEdit = () => {
    if (!edit) return;
    const got = argsFromFields(edit.fields, pending.args);
    if ("error" in got) {
      setParseError(got.error);
      return;
    }
    setParseError(null);
    setEditing(null);
    // Arguments other than those shown are re-checked and shown again; they run only once approved as shown.
    cardAnswers().submit(pending.id, got.args);
  };
  const setField = (key: string, value: string) => {
    if (edit) setEditing({ id: edit.id, fields: edit.fields.map((f) => (f.key === key ? { ...f, value } : f)) });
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
          <div className="consent-form">
            {edit.fields.map((f) => (
              <label key={f.key} className="consent-field" title={f.description}>
                <span className="consent-field-name">{f.key}</span>
                <FieldInput f={f} onChange={(v) => setField(f.key, v)} />
              </label>
            ))}
          </div>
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
            <button type="button" disabled={busy} onClick={() => setEditing({ id: pending.id, fields: argFields(pending.tool.inputSchema, pending.args) })}>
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
