// The document canvas of this build: a plain-text editor over the document
// body. Every change is committed as a user edit (journaled at once, saved
// after two seconds of quiet). Undo and redo in the body step through the
// editor's own history, grouped as typing goes.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { acted, noop, onDomAction } from "../core/actionBus";
import { noteCanvasEdit, registerEditorHistory } from "../canvas/edits";
import { takeTitleFocus } from "../ops/navigate";
import { commitPack, renamePack } from "../store/workspaceStore";
import { docToText, textToDoc } from "./docText";
import { TextHistory, editKindOf, type TextState } from "./textHistory";
import type { CanvasProps } from "../canvas/registry";

export function DocCanvas({ page, readOnly }: CanvasProps) {
  const [text, setText] = useState(() => docToText(page.content));
  const lastCommitted = useRef(text);
  const pageId = page.id;
  const title = useRef<HTMLInputElement>(null);
  const body = useRef<HTMLTextAreaElement>(null);
  const history = useRef<TextHistory | null>(null);
  history.current ??= new TextHistory({ text, caret: 0 });
  const pendingCaret = useRef<number | null>(null);

  // A page just made by the new-page action starts with the cursor in its title.
  useEffect(() => {
    if (!readOnly && takeTitleFocus(pageId)) {
      title.current?.focus();
      title.current?.select();
    }
  }, [pageId, readOnly]);

  // A change from outside the editor (replay, undo, another window) reloads it.
  useEffect(() => {
    const incoming = docToText(page.content);
    if (incoming !== lastCommitted.current) {
      lastCommitted.current = incoming;
      setText(incoming);
      history.current!.reset({ text: incoming, caret: Math.min(body.current?.selectionStart ?? 0, incoming.length) });
    }
  }, [page.content]);

  useLayoutEffect(() => {
    if (pendingCaret.current === null || !body.current) return;
    body.current.setSelectionRange(pendingCaret.current, pendingCaret.current);
    pendingCaret.current = null;
  });

  const commit = (v: string) => {
    setText(v);
    lastCommitted.current = v;
    noteCanvasEdit(pageId);
    commitPack(pageId, textToDoc(v), "user-edit");
  };

  const step = (op: "undo" | "redo"): boolean => {
    if (readOnly) return false;
    const s: TextState | null = op === "undo" ? history.current!.undo() : history.current!.redo();
    if (!s) return false;
    pendingCaret.current = s.caret;
    commit(s.text);
    return true;
  };

  useEffect(() => {
    const h = history.current!;
    const off = registerEditorHistory(pageId, body.current, {
      canUndo: () => !readOnly && h.canUndo(),
      canRedo: () => !readOnly && h.canRedo(),
      undo: () => step("undo"),
      redo: () => step("redo"),
    });
    // The app's undo asks the canvas first when the canvas changed the page last.
    const offOp = onDomAction<{ op?: string }>("halm:canvas-op", (ev) => {
      const op = ev.detail?.op === "redo" ? "redo" : "undo";
      return step(op) ? acted(`editor ${op}`) : noop(`nothing to ${op} in the editor`);
    });
    return () => {
      off();
      offOp();
    };
  });

  return (
    <div className="doc-canvas">
      <input
        className="doc-title"
        aria-label="Page title"
        value={page.title}
        placeholder="Untitled page"
        readOnly={readOnly}
        ref={title}
        onChange={(e) => renamePack(pageId, e.target.value)}
        onKeyDown={(e) => {
          // Enter ends the title: writing goes on at the start of the body.
          if (e.key !== "Enter" || e.shiftKey || e.ctrlKey || e.metaKey || e.altKey || e.nativeEvent.isComposing) return;
          e.preventDefault();
          body.current?.focus();
          body.current?.setSelectionRange(0, 0);
        }}
      />
      <textarea
        className="doc-body"
        aria-label="Document"
        ref={body}
        spellCheck
        value={text}
        readOnly={readOnly}
        placeholder="Start writing…"
        onKeyDown={(e) => {
          if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
          const k = e.key.toLowerCase();
          const op = k === "z" ? (e.shiftKey ? "redo" : "undo") : k === "y" && !e.shiftKey ? "redo" : null;
          if (!op) return;
          // The editor's history, not the web view's: it is the one that knows the groups.
          e.preventDefault();
          step(op);
        }}
        onChange={(e) => {
          const v = e.target.value;
          history.current!.record({ text: v, caret: e.target.selectionStart ?? v.length }, editKindOf((e.nativeEvent as InputEvent).inputType));
          commit(v);
        }}
      />
    </div>
  );
}

export default DocCanvas;
