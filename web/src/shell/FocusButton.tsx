// The focus button and its panel: timed blocks and muting of notices.

import { useEffect, useRef, useState } from "react";
import { now } from "../core/clock";
import { useNotifyPrefs } from "../core/toast";
import {
  customMinutes,
  endFocusBlock,
  extendFocusBlock,
  FOCUS_MAX,
  FOCUS_MIN,
  FOCUS_PRESETS,
  muteUntilTurnedOff,
  remainingText,
  startFocusBlock,
  turnOnNotifications,
  useFocusBlock,
} from "./focusBlock";

/** Re-renders every second while `on`. */
function useSecondTick(on: boolean): void {
  const [, setN] = useState(0);
  useEffect(() => {
    if (!on) return;
    const t = setInterval(() => setN((n) => n + 1), 1000);
    return () => clearInterval(t);
  }, [on]);
}

function Presets() {
  return (
    <div className="focus-presets">
      {FOCUS_PRESETS.map((m) => (
        <button key={m} type="button" onClick={() => startFocusBlock(m)}>
          {m} min
        </button>
      ))}
    </div>
  );
}

export function FocusPanel() {
  const block = useFocusBlock((s) => s.block);
  const muted = useNotifyPrefs((s) => s.muted);
  const [custom, setCustom] = useState("");
  useSecondTick(block !== null);
  if (block) {
    return (
      <div className="focus-panel" role="dialog" aria-label="Focus">
        <div className="focus-left">
          <strong className="focus-remaining">{remainingText(block.endsAt - now())}</strong> left
        </div>
        <div className="row">
          <button type="button" onClick={() => extendFocusBlock(5)}>
            +5m
          </button>
          <button type="button" onClick={() => extendFocusBlock(15)}>
            +15m
          </button>
          <button type="button" className="danger" onClick={endFocusBlock}>
            End session
          </button>
        </div>
      </div>
    );
  }
  if (muted) {
    return (
      <div className="focus-panel" role="dialog" aria-label="Focus">
        <p>Notifications are muted.</p>
        <button type="button" onClick={turnOnNotifications}>
          Turn on notifications
        </button>
        <p className="muted">Or start a timed block:</p>
        <Presets />
      </div>
    );
  }
  const minutes = customMinutes(custom);
  return (
    <div className="focus-panel" role="dialog" aria-label="Focus">
      <p>Focus for…</p>
      <Presets />
      <form
        className="focus-custom row"
        onSubmit={(e) => {
          e.preventDefault();
          if (minutes !== null) startFocusBlock(minutes);
        }}
      >
        <label>
          Custom{" "}
          <input type="number" min={FOCUS_MIN} max={FOCUS_MAX} step={1} value={custom} onChange={(e) => setCustom(e.target.value)} aria-label="Custom" />
        </label>
        <span>min</span>
        <button type="submit" disabled={minutes === null}>
          Start
        </button>
      </form>
      <button type="button" onClick={muteUntilTurnedOff}>
        Mute until I turn it off
      </button>
      <p className="muted">A timed block mutes notifications until it ends.</p>
    </div>
  );
}

export function FocusButton() {
  const [open, setOpen] = useState(false);
  const block = useFocusBlock((s) => s.block);
  const muted = useNotifyPrefs((s) => s.muted);
  const ref = useRef<HTMLDivElement>(null);
  useSecondTick(block !== null);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [open]);
  const title = block ? `Focus: ${remainingText(block.endsAt - now())} left` : muted ? "Notifications are muted" : "Focus";
  return (
    <div className="focus-button" ref={ref}>
      <button
        type="button"
        className={block || muted ? "icon focus-toggle on" : "icon focus-toggle"}
        title={title}
        aria-label="Focus"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        ◔{block && <span className="focus-time">{remainingText(block.endsAt - now())}</span>}
      </button>
      {open && <FocusPanel />}
    </div>
  );
}
