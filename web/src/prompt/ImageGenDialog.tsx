// The image-generation dialog the bar opens for "/imagegen" without a description.

import { useState } from "react";
import { closeImageGen, generateImage, useImageGenDialog } from "./imagegen";

export function ImageGenDialog() {
  const open = useImageGenDialog((s) => s.open);
  const [prompt, setPrompt] = useState("");
  if (!open) return null;
  const close = () => {
    setPrompt("");
    closeImageGen();
  };
  const go = () => {
    const text = prompt.trim();
    if (!text) return;
    close();
    void generateImage(text);
  };
  return (
    <div className="overlay-backdrop" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div className="overlay" role="dialog" aria-label="Generate an image">
        <header>
          <strong>Generate an image</strong>
        </header>
      <textarea
        className="imagegen-field"
        aria-label="Image description"
        placeholder="Describe the image you want…"
        autoFocus
        value={prompt}
        onChange={(e) => setPrompt(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey) {
            e.preventDefault();
            go();
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            close();
          }
        }}
      />
      <footer>
        <button type="button" onClick={close}>
          Cancel
        </button>
        <button type="button" className="primary" disabled={!prompt.trim()} onClick={go}>
          Generate
        </button>
      </footer>
      </div>
    </div>
  );
}
