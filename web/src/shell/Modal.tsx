// A dialog over the page; Escape reaches it through the shortcut table.

import type { ReactNode } from "react";

export function Modal({ title, onClose, children, width }: { title: string; onClose(): void; children: ReactNode; width?: number }) {
  return (
    <div className="overlay-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="overlay" role="dialog" aria-label={title} style={width ? { width } : undefined}>
        <header>
          <strong>{title}</strong>
        </header>
        {children}
      </div>
    </div>
  );
}
