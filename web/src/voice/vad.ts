// Voice-activity detection on the input level (RMS), one reading per animation
// frame: speech starts loud, an utterance ends after a stretch of silence, and
// a hands-free session with nobody speaking for three minutes ends itself.

export const SPEECH_RMS = 0.04;
export const SILENCE_RMS = 0.02;
export const MIN_SPEECH_MS = 300;
export const END_SILENCE_MS = 1500;
export const HANDS_FREE_IDLE_MS = 180_000;

/** The level of analyser time-domain bytes (each (v − 128) / 128). */
export function levelOfBytes(bytes: Uint8Array): number {
  if (bytes.length === 0) return 0;
  let sum = 0;
  for (const b of bytes) sum += ((b - 128) / 128) ** 2;
  return Math.sqrt(sum / bytes.length);
}

export type VadEvent = "idle-stop" | "utterance-end" | null;

export class VoiceActivity {
  speechStart: number | null = null;
  silenceStart: number | null = null;
  lastSpeech: number;

  constructor(
    now: number,
    /** A hands-free local session: the microphone stays on between utterances. */
    private readonly handsFree: boolean,
  ) {
    this.lastSpeech = now;
  }

  get speaking(): boolean {
    return this.speechStart !== null;
  }

  /** Clears the utterance markers once a segment is flushed. */
  resetUtterance(): void {
    this.speechStart = null;
    this.silenceStart = null;
  }

  onLevel(level: number, now: number): VadEvent {
    if (level >= SPEECH_RMS) {
      this.speechStart ??= now;
      this.lastSpeech = now;
      this.silenceStart = null;
      return null;
    }
    if (level >= SILENCE_RMS) return null;
    if (this.handsFree && now - this.lastSpeech >= HANDS_FREE_IDLE_MS) return "idle-stop";
    this.silenceStart ??= now;
    if (this.speechStart !== null && now - this.speechStart >= MIN_SPEECH_MS && now - this.silenceStart >= END_SILENCE_MS) {
      return "utterance-end";
    }
    return null;
  }
}
