// The inline rewrite popover, the paste reformatting banner and the slash menu.

import { useEffect, useRef, useState } from "react";
import type { SlashCommand } from "./contract";
import type { Box } from "./CommentViews";

export function RewritePopover({ box, onRun, onClose }: { box: Box; onRun: (instruction: string) => void; onClose: () => void }) {
  const [text, setText] = useState("");
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const down = (e: MouseEvent) => ref.current && !ref.current.contains(e.target as Node) && onClose();
    document.addEventListener("mousedown", down);
    return () => document.removeEventListener("mousedown", down);
  }, [onClose]);
  const run = () => {
    if (!text.trim()) return;
    onRun(text.trim());
    onClose();
  };
  return (
    <div className="doc-rewrite" style={{ left: box.left, top: box.bottom + 6 }} ref={ref} role="dialog" aria-label="Inline rewrite">
      <input
        autoFocus
        aria-label="Rewrite instruction"
        placeholder="Make it concise · expand · fix grammar · …"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            run();
          } else if (e.key === "Escape") {
            e.preventDefault();
            onClose();
          }
        }}
      />
      <button type="button" className="primary" onClick={run}>Edit</button>
    </div>
  );
}

export function PasteBanner({ text, onFormat, onDismiss }: { text: string; onFormat: () => void; onDismiss: () => void }) {
  return (
    <div className="doc-paste-banner" role="status">
      <span>{text}</span>
      <button type="button" className="primary" onClick={onFormat}>Format with AI</button>
      <button type="button" aria-label="Dismiss" onClick={onDismiss}>×</button>
    </div>
  );
}

export function SlashMenu({ box, items, active, onPick }: { box: Box; items: SlashCommand[]; active: number; onPick: (c: SlashCommand) => void }) {
  if (!items.length) return null;
  return (
    <ul className="doc-slash" role="listbox" aria-label="Insert block" style={{ left: box.left, top: box.bottom + 4 }}>
      {items.map((c, i) => (
        <li key={c.trigger} role="option" aria-selected={i === active} className={i === active ? "is-active" : ""} onMouseDown={(e) => (e.preventDefault(), onPick(c))}>
          <b>{c.label}</b> <span className="doc-slash-trigger">{c.trigger}</span>
          <div className="doc-slash-desc">{c.description}</div>
        </li>
      ))}
    </ul>
  );
}
