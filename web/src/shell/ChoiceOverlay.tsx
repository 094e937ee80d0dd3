// The numbered choice overlay: say or type a number or a name, or click.

import { dismissChoices, pickChoice, useChoiceOverlay } from "../actions/choice";

export function ChoiceOverlay() {
  const { open, title, items } = useChoiceOverlay();
  if (!open) return null;
  return (
    <div className="overlay-backdrop" style={{ zIndex: 8100 }} onMouseDown={(e) => e.target === e.currentTarget && dismissChoices()}>
      <div className="overlay choice-overlay" role="dialog" aria-label={title} data-testid="choice-overlay">
        <header>
          <strong>{title}</strong>
          <button type="button" className="icon" aria-label="Close" onClick={dismissChoices}>
            ×
          </button>
        </header>
        <ol className="choice-list">
          {items.map((it) => (
            <li key={it.n}>
              <button type="button" className="choice-item" data-choice={it.n} onClick={() => pickChoice(String(it.n))}>
                <span className="choice-n">{it.n}</span>
                <span className="choice-label">{it.label}</span>
                {it.hint && <span className="choice-hint">{it.hint}</span>}
              </button>
            </li>
          ))}
        </ol>
      </div>
    </div>
  );
}
