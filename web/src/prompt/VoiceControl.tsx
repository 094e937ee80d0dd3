// The prompt bar's voice input: a button under "More controls" while the
// microphone is off, and a listening indicator in the bar itself while a
// session runs, so the user can see the microphone is on (and how loud it
// hears them) and stop it with one click wherever the controls are folded.

import { dispatchDomAction } from "../core/actionBus";
import { useVoiceStore } from "../voice/recorder";

/** The meter's width in percent: speech sits around 0.05–0.3 RMS, so the scale saturates early. */
export const meterPercent = (level: number) => Math.round(Math.min(1, Math.max(0, level) / 0.3) * 100);

export function VoiceControl({ folded }: { folded: boolean }) {
  const recording = useVoiceStore((s) => s.recording);
  const transcribing = useVoiceStore((s) => s.transcribing);
  const level = useVoiceStore((s) => s.level);
  const device = useVoiceStore((s) => s.device);
  if (!recording && !transcribing) {
    if (folded) return null;
    return (
      <button type="button" className="prompt-ctl" aria-label="Voice input" aria-pressed={false} onClick={() => dispatchDomAction("halm:voice-start", {}, { broadcast: true })}>
        ◉
      </button>
    );
  }
  const label = recording ? "Listening…" : "Transcribing…";
  return (
    <button
      type="button"
      className="prompt-voice"
      data-state={recording ? "listening" : "transcribing"}
      aria-label={recording ? "Voice input — listening, click to stop" : "Voice input — transcribing"}
      aria-pressed={recording}
      title={device ? `Listening through ${device}` : undefined}
      disabled={!recording}
      onClick={() => dispatchDomAction("halm:voice-stop", {}, { broadcast: true })}
    >
      <span className="prompt-voice-dot" aria-hidden="true" />
      <span className="prompt-voice-text" role="status">
        {label}
      </span>
      {recording && (
        <span className="prompt-voice-meter" aria-hidden="true">
          <span style={{ width: `${meterPercent(level)}%` }} />
        </span>
      )}
    </button>
  );
}
