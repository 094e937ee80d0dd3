// The document canvas of this build: a plain-text editor over the document
// body. Every change is committed as a user edit (journaled at once, saved
// after two seconds of quiet).

import { useEffect, useRef, useState } from "react";
import { commitPack, renamePack } from "../store/workspaceStore";
import { docToText, textToDoc } from "./docText";
import type { CanvasProps } from "../canvas/registry";

export function DocCanvas({ page, readOnly }: CanvasProps) {
  const [text, setText] = useState(() => docToText(page.content));
  const lastCommitted = useRef(text);
  const pageId = page.id;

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
        onChange={(e) => renamePack(pageId, e.target.value)}
      />
      <textarea
        className="doc-body"
        aria-label="Document"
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
