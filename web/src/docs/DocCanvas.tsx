// The document canvas of this build: a plain-text editor over the document
// body. Every change is committed as a user edit (journaled within a second,
// saved after two seconds of quiet).

import { useEffect, useRef, useState } from "react";
import { takeTitleFocus } from "../ops/navigate";
import { commitPack, renamePack } from "../store/workspaceStore";
import { docToText, textToDoc } from "./docText";
import type { CanvasProps } from "../canvas/registry";

export function DocCanvas({ page, readOnly }: CanvasProps) {
  const [text, setText] = useState(() => docToText(page.content));
  const lastCommitted = useRef(text);
  const pageId = page.id;
  const title = useRef<HTMLInputElement>(null);
  const body = useRef<HTMLTextAreaElement>(null);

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
    }
  }, [page.content]);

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
        onChange={(e) => {
          const v = e.target.value;
          setText(v);
          lastCommitted.current = v;
          commitPack(pageId, textToDoc(v), "user-edit");
        }}
      />
    </div>
  );
}

export default DocCanvas;
