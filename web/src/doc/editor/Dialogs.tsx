// The page setup, header/footer and image generation dialogs. Nothing is
// stored until "Apply"; Escape or a click outside closes without change.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { PAPERS } from "../format";
import { applyChrome, applyPageSetup, chooseOrientation, choosePaper, chromeForm, MARGIN_SIDES, markedPaper, pageSetupForm, PAPER_NAMES, type ChromeForm, type PageSetupForm } from "./dialogs";

function Modal({ title, onClose, children }: { title: string; onClose: () => void; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        onClose();
      }
    };
    window.addEventListener("keydown", onKey, true);
    box.current?.querySelector<HTMLElement>("input, button")?.focus();
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onClose]);
  return (
    <div className="doc-modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="doc-modal" role="dialog" aria-label={title} ref={box}>
        <h2>{title}</h2>
        {children}
      </div>
    </div>
  );
}

const cap = (s: string) => s[0].toUpperCase() + s.slice(1);

export function PageSetupDialog({ stored, onApply, onClose }: { stored: unknown; onApply: (v: unknown) => void; onClose: () => void }) {
  const [form, setForm] = useState<PageSetupForm>(() => pageSetupForm(stored));
  const marked = markedPaper(form);
  const apply = () => {
    onApply(applyPageSetup(stored, form));
    onClose();
  };
  return (
    <Modal title="Page setup" onClose={onClose}>
      <fieldset>
        <legend>Paper</legend>
        {PAPER_NAMES.map((n) => (
          <button key={n} type="button" aria-pressed={marked === n} className={marked === n ? "is-active" : ""} onClick={() => setForm(choosePaper(form, n as keyof typeof PAPERS))}>
            {n}
          </button>
        ))}
      </fieldset>
      <fieldset>
        <legend>Orientation</legend>
        <button type="button" aria-pressed={!form.landscape} className={!form.landscape ? "is-active" : ""} onClick={() => setForm(chooseOrientation(form, false))}>Portrait</button>
        <button type="button" aria-pressed={form.landscape} className={form.landscape ? "is-active" : ""} onClick={() => setForm(chooseOrientation(form, true))}>Landscape</button>
      </fieldset>
      <fieldset>
        <legend>Margins (inches)</legend>
        {MARGIN_SIDES.map((k) => (
          <label key={k}>
            {cap(k)}
            <input
              type="number"
              min={0}
              step={0.05}
              value={form.margins[k]}
              onChange={(e) => setForm({ ...form, margins: { ...form.margins, [k]: e.target.value } })}
              onKeyDown={(e) => e.key === "Enter" && (e.preventDefault(), apply())}
            />
          </label>
        ))}
      </fieldset>
      <p className="doc-modal-note">Applies when this document is printed or exported to PDF or Word. The writing column on screen keeps its own width.</p>
      <div className="doc-modal-actions">
        <button type="button" onClick={() => (onApply(null), onClose())}>Reset</button>
        <button type="button" className="primary" onClick={apply}>Apply</button>
      </div>
    </Modal>
  );
}

export function ChromeDialog({ stored, onApply, onClose }: { stored: unknown; onApply: (v: unknown) => void; onClose: () => void }) {
  const [form, setForm] = useState<ChromeForm>(() => chromeForm(stored));
  const apply = () => {
    onApply(applyChrome(form));
    onClose();
  };
  const field = (k: "header" | "footer", label: string, placeholder: string, pic: "headerPicture" | "footerPicture") => (
    <div className="doc-chrome-field">
      <label>
        {label}
        <input maxLength={200} placeholder={placeholder} value={form[k]} onChange={(e) => setForm({ ...form, [k]: e.target.value })} onKeyDown={(e) => e.key === "Enter" && (e.preventDefault(), apply())} />
      </label>
      {form[pic] && (
        <span className="doc-chrome-picture">
          <img src={form[pic]!.src} alt="" height={24} />
          Picture (imported letterhead)
          <button type="button" onClick={() => setForm({ ...form, [pic]: undefined })}>Remove picture</button>
        </span>
      )}
    </div>
  );
  return (
    <Modal title="Header and footer" onClose={onClose}>
      {field("header", "Header", "e.g. Q3 Plan — Internal", "headerPicture")}
      {field("footer", "Footer", "e.g. Page {page} of {pages}", "footerPicture")}
      <p className="doc-modal-note">Tokens: {"{page} {pages} {title} {date}"} — replaced on each page.</p>
      <div className="doc-modal-actions">
        <button type="button" onClick={() => (onApply(null), onClose())}>Remove</button>
        <button type="button" className="primary" onClick={apply}>Apply</button>
      </div>
    </Modal>
  );
}

export function ImageGenDialog({ onGenerate, onClose }: { onGenerate: (prompt: string) => void; onClose: () => void }) {
  const [prompt, setPrompt] = useState("");
  const go = () => {
    if (!prompt.trim()) return;
    onGenerate(prompt.trim());
    onClose();
  };
  return (
    <Modal title="Generate an image" onClose={onClose}>
      <textarea aria-label="Image description" placeholder="Describe the image you want…" value={prompt} onChange={(e) => setPrompt(e.target.value)} onKeyDown={(e) => e.key === "Enter" && !e.shiftKey && (e.preventDefault(), go())} />
      <div className="doc-modal-actions">
        <button type="button" onClick={onClose}>Cancel</button>
        <button type="button" className="primary" disabled={!prompt.trim()} onClick={go}>Generate</button>
      </div>
    </Modal>
  );
}
