// The home screen's set-up summary: what is connected for intelligence and
// for the user's data, and the one-click fixes for what is not.

import { useState } from "react";
import { opensBrowser, runSurfaceAction, SETUP_GROUPS, setupSummary, surface, type Surface } from "../connections";
import { useReadinessRefresh } from "./StatusPill";

const MARK: Record<Surface["readiness"], string> = { ready: "✓", attention: "!", "not-configured": "+", blocked: "–", unknown: "?" };

function SurfaceRow({ s }: { s: Surface }) {
  const [busy, setBusy] = useState<string | null>(null);
  return (
    <li className={`setup-surface readiness-${s.readiness}`} data-surface={s.id}>
      <span className="setup-mark" aria-hidden>
        {MARK[s.readiness]}
      </span>
      <span className="setup-label">{s.label}</span>
      <span className="muted setup-detail">{s.detail}</span>
      {s.actions.map((a) => (
        <button
          key={a.id}
          type="button"
          className={a.kind === "primary" ? "primary" : ""}
          disabled={busy !== null}
          title={opensBrowser(a.id) ? "Opens your browser" : undefined}
          onClick={() => {
            setBusy(a.id);
            void runSurfaceAction(a.id).finally(() => setBusy(null));
          }}
        >
          {busy === a.id && opensBrowser(a.id) ? "Opening browser…" : a.label}
        </button>
      ))}
    </li>
  );
}

export function SetupSummary() {
  useReadinessRefresh();
  const summary = setupSummary();
  return (
    <section className={`setup-summary${summary.loud ? " loud" : ""}`} aria-label="Set-up">
      <h3>Set-up</h3>
      <p className="setup-text">{summary.text}</p>
      {SETUP_GROUPS.map(([group, ids]) => (
        <div key={group} className="setup-group">
          <h4>{group}</h4>
          <ul>
            {ids.map((id) => (
              <SurfaceRow key={id} s={surface(id)} />
            ))}
          </ul>
        </div>
      ))}
    </section>
  );
}
