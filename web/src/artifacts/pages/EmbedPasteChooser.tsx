import { useEffect } from "react";
import { chooserTitle, LINK_NEEDS_ORIGINAL } from "./embedClipboard";

/** Asks how pasted embeds come in: a private copy, a link to the originals, or not at all. */
export function EmbedPasteChooser({ count, canLink, onChoose }: { count: number; canLink: boolean; onChoose: (choice: "copy" | "link" | null) => void }) {
  useEffect(() => {
    const esc = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      onChoose(null);
    };
    window.addEventListener("keydown", esc, true);
    return () => window.removeEventListener("keydown", esc, true);
  }, [onChoose]);
  return (
    <div className="doc-embed-paste" role="dialog" aria-label={chooserTitle(count)}>
      <span>{chooserTitle(count)}</span>
      <button type="button" className="primary" onClick={() => onChoose("copy")} title="A private duplicate">
        Copy
      </button>
      <button type="button" onClick={() => onChoose("link")} disabled={!canLink} title={canLink ? undefined : LINK_NEEDS_ORIGINAL}>
        Link
      </button>
      {!canLink && <span className="doc-embed-paste-note">{LINK_NEEDS_ORIGINAL}</span>}
      <button type="button" onClick={() => onChoose(null)}>
        Cancel (Esc)
      </button>
    </div>
  );
}
