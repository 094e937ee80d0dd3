// The find-and-replace bar over the page.

import { useEffect, useRef, useState } from "react";
import type { Editor } from "@tiptap/core";
import { findCount, findState, findStep, replaceActive, replaceAll, setFind } from "./find";
import { useEditorTick } from "./Bar";

export function FindBar({ editor, prefill, withReplace, onClose, openCount }: { editor: Editor; prefill: string; withReplace: boolean; onClose: () => void; openCount: number }) {
  useEditorTick(editor);
  const [query, setQuery] = useState(prefill);
  const [replacement, setReplacement] = useState("");
  const [showReplace, setShowReplace] = useState(withReplace);
  const field = useRef<HTMLInputElement>(null);
  const s = findState(editor);

  // Each Ctrl+F (or Ctrl+Alt+F) opens the bar afresh with its prefill.
  useEffect(() => {
    setQuery(prefill);
    setShowReplace(withReplace);
    setFind(editor, { query: prefill, active: 0 });
    field.current?.focus();
    field.current?.select();
  }, [openCount, prefill, withReplace, editor]);

  const close = () => {
    setQuery("");
    setReplacement("");
    setFind(editor, { query: "", active: 0 });
    onClose();
    editor.commands.focus();
  };
  const step = (dir: 1 | -1) => {
    findStep(editor, dir);
    field.current?.focus();
  };
  const none = s.matches.length === 0;
  const all = () => {
    if (!none) replaceAll(editor, replacement);
  };

  return (
    <div className="doc-find" role="search" aria-label="Find and replace">
      <div className="doc-find-row">
        <input
          ref={field}
          aria-label="Find"
          placeholder="Find"
          value={query}
          onChange={(e) => {
            setQuery(e.target.value);
            setFind(editor, { query: e.target.value });
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              if (e.ctrlKey || e.metaKey) all();
              else step(e.shiftKey ? -1 : 1);
            } else if (e.key === "Escape") {
              e.preventDefault();
              close();
            }
          }}
        />
        <label className="doc-find-case" title="Match case (Aa)">
          <input type="checkbox" checked={s.caseSensitive} onChange={(e) => setFind(editor, { caseSensitive: e.target.checked })} />
          Match case (Aa)
        </label>
        <span className="doc-find-count" aria-live="polite">{findCount(s)}</span>
        <button type="button" onClick={() => step(-1)} disabled={none}>Previous</button>
        <button type="button" onClick={() => step(1)} disabled={none}>Next</button>
        {!showReplace && <button type="button" onClick={() => setShowReplace(true)}>Replace…</button>}
        <button type="button" onClick={close}>Close</button>
      </div>
      {showReplace && (
        <div className="doc-find-row">
          <input
            aria-label="Replace with"
            placeholder="Replace with"
            value={replacement}
            onChange={(e) => setReplacement(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                if (e.ctrlKey || e.metaKey) all();
                else if (!none) replaceActive(editor, replacement);
              } else if (e.key === "Escape") {
                e.preventDefault();
                close();
              }
            }}
          />
          <button type="button" disabled={none} onClick={() => replaceActive(editor, replacement)}>Replace</button>
          <button type="button" disabled={none} title="Replace all (Ctrl+Enter)" onClick={all}>All</button>
        </div>
      )}
    </div>
  );
}
