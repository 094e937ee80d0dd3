// Parts of the canvas header that the workspace top bar shares: the help
// button and dialog, the "Try:" hint row and the next-event chip.

import { useEffect, useState } from "react";
import { dispatchDomAction } from "../core/actionBus";
import { now } from "../core/clock";
import { guideFor } from "../canvas/guide";
import { SURFACE_LABELS, openSurface } from "../ops/navigate";
import { useWorkspaceStore } from "../store/workspaceStore";
import { dismissHints, HINT_MS, hintAt, hintsDismissed, NEXT_EVENT_REFRESH_MS, nextEventChip, type NextEventChip as Chip } from "./canvasHeader";
import { setLayers } from "./layers";
import { Modal } from "./Modal";
import { useSeams } from "./seams";

export const surfaceName = (kind: string) => SURFACE_LABELS[kind] ?? kind;

/** Puts a prompt into the prompt bar, focused. */
export function setPrompt(value: string): void {
  dispatchDomAction("halm:set-prompt", { value, focus: true });
}

export function HelpButton() {
  const kind = useWorkspaceStore((s) => s.packs[s.currentPackId]?.canvasType ?? "doc");
  const label = `What can I do in ${surfaceName(kind)}?`;
  return (
    <button type="button" className="icon help-button" title={label} aria-label={label} onClick={() => setLayers({ help: true })}>
      ?
    </button>
  );
}

export function HelpDialog() {
  const kind = useWorkspaceStore((s) => s.packs[s.currentPackId]?.canvasType ?? "doc");
  const guide = guideFor(kind);
  const close = () => setLayers({ help: false });
  return (
    <Modal title={`What can I do in ${surfaceName(kind)}?`} onClose={close} width={520}>
      <div className="help-body">
        {guide && guide.capabilities.length > 0 ? (
          <ul className="capabilities">
            {guide.capabilities.map((c) => (
              <li key={c}>{c}</li>
            ))}
          </ul>
        ) : (
          <p className="muted">This canvas has not described what it can do yet.</p>
        )}
        {guide && guide.examplePrompts.length > 0 && (
          <>
            <h4>Try asking</h4>
            <ul className="example-prompts">
              {guide.examplePrompts.map((p) => (
                <li key={p}>
                  <button
                    type="button"
                    className="link"
                    onClick={() => {
                      close();
                      setPrompt(p);
                    }}
                  >
                    {p}
                  </button>
                </li>
              ))}
            </ul>
          </>
        )}
      </div>
      <footer>
        <button type="button" onClick={close}>
          Close
        </button>
      </footer>
    </Modal>
  );
}

export function HintRow({ kind }: { kind: string }) {
  const prompts = guideFor(kind)?.examplePrompts ?? [];
  const [dismissed, setDismissed] = useState(hintsDismissed);
  const [ticks, setTicks] = useState(0);
  const cycling = !dismissed && prompts.length > 1;
  useEffect(() => {
    setTicks(0);
    if (!cycling) return;
    const t = setInterval(() => setTicks((n) => n + 1), HINT_MS);
    return () => clearInterval(t);
  }, [cycling, kind]);
  const hint = dismissed ? null : hintAt(prompts, ticks);
  if (!hint) return null;
  return (
    <div className="hint-row">
      <span className="muted">Try:</span>
      <button type="button" className="hint" onClick={() => setPrompt(hint)}>
        {hint}
      </button>
      <button
        type="button"
        className="icon hint-dismiss"
        title="Don’t show hints"
        aria-label="Don’t show hints"
        onClick={() => {
          dismissHints();
          setDismissed(true);
        }}
      >
        ×
      </button>
    </div>
  );
}

export function NextEventChip() {
  const source = useSeams((s) => s.upcomingEvents);
  const [chip, setChip] = useState<Chip | null>(null);
  useEffect(() => {
    if (!source) {
      setChip(null);
      return;
    }
    let live = true;
    const refresh = () =>
      void Promise.resolve()
        .then(source)
        .then(
          (events) => live && setChip(nextEventChip(events, now())),
          () => live && setChip(null),
        );
    refresh();
    const t = setInterval(refresh, NEXT_EVENT_REFRESH_MS);
    return () => {
      live = false;
      clearInterval(t);
    };
  }, [source]);
  if (!chip) return null;
  return (
    <button
      type="button"
      className={chip.soon ? "next-event soon" : "next-event"}
      title={chip.event.title}
      onClick={() => openSurface("calendar")}
    >
      <span className="next-event-title">{chip.event.title}</span> <span className="next-event-when">{chip.text}</span>
    </button>
  );
}

