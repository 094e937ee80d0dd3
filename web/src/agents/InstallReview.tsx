// The review shown before a hub agent is installed: what it would do, the
// tools it asks for (the user picks which it gets), and what the install
// leaves out. It lives above every canvas, as the shell's global layers do.

import { useState } from "react";
import { create } from "zustand";
import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import { installAgentFromZanu, reviewZanuAgent, type ZanuReview } from "./zanuAgents";

export const useInstallReview = create<{ review: ZanuReview | null }>()(() => ({ review: null }));

export async function openInstallReview(hubId: string): Promise<void> {
  try {
    useInstallReview.setState({ review: await reviewZanuAgent(hubId) });
  } catch (e) {
    toast(`Couldn't load the hub agent: ${errorText(e)}`, 5000, { important: true });
  }
}

export const closeInstallReview = () => useInstallReview.setState({ review: null });

function installedText(name: string, o: Awaited<ReturnType<typeof installAgentFromZanu>>): string {
  if (o.bundle === "installed") return `Installed "${name}" with its bundle (${o.filesExtracted ?? 0} files).`;
  if (o.bundle === "failed") return `Installed "${name}" without its bundle — ${o.error ?? "the download failed"}.`;
  return `Installed "${name}".`;
}

export function AgentInstallReview() {
  const review = useInstallReview((s) => s.review);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState(false);
  if (!review) return null;
  const toggle = (t: string) =>
    setChosen((s) => {
      const n = new Set(s);
      if (n.has(t)) n.delete(t);
      else n.add(t);
      return n;
    });
  const install = async () => {
    setBusy(true);
    try {
      const o = await installAgentFromZanu(review, [...chosen]);
      toast(installedText(o.agent.name, o), 5000);
      closeInstallReview();
      setChosen(new Set());
    } catch (e) {
      toast(`Couldn't install: ${errorText(e)}`, 5000, { important: true });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="agents-layer" role="dialog" aria-label="Install agent" onKeyDown={(e) => e.key === "Escape" && closeInstallReview()}>
      <div className="agents-layer-box">
        <h3>Install “{review.name}”</h3>
        <p className="agents-empty">Mode: {review.mode}. It gets no standing permission to send anything; it uses only the tools you tick.</p>
        <h4>Instructions</h4>
        <pre className="agents-row">{review.instructions}</pre>
        <h4>Requested tools</h4>
        {review.requestedTools.length === 0 && review.unavailableTools.length === 0 && <p className="agents-empty">It asks for no tools.</p>}
        <ul className="agents-tools">
          {review.requestedTools.map((t) => (
            <li key={t}>
              <label>
                <input type="checkbox" checked={chosen.has(t)} onChange={() => toggle(t)} /> {t}
              </label>
            </li>
          ))}
          {review.unavailableTools.map((t) => (
            <li key={t} className="agents-empty">
              {t} — unavailable in this build
            </li>
          ))}
        </ul>
        {review.stripped.length > 0 && (
          <>
            <h4>Left out on install</h4>
            <ul>
              {review.stripped.map((s) => (
                <li key={s}>{s}</li>
              ))}
            </ul>
          </>
        )}
        <div className="agents-actions">
          <button type="button" onClick={closeInstallReview}>
            Cancel
          </button>
          <button type="button" disabled={busy} onClick={() => void install()}>
            {busy ? "Installing…" : "Install"}
          </button>
        </div>
      </div>
    </div>
  );
}
