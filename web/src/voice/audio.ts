// The sample side of voice capture: WAV files, the frame buffer of the local
// path with its pre-roll and segment cap, and the checks a segment passes
// before it is sent for transcription.

export const SAMPLE_RATE = 16000;
/** Kept before speech starts: 2 s. */
export const PRE_ROLL_SAMPLES = 32_000;
/** A segment never grows past 60 s; longer speech is sent in parts. */
export const SEGMENT_CAP_SAMPLES = 960_000;
/** Below this RMS over a whole segment the input device is taken to be silent. */
export const DEAD_DEVICE_RMS = 0.0015;

/** A 16-bit mono PCM WAV file. */
export function encodeWav(samples: Int16Array, sampleRate = SAMPLE_RATE): Uint8Array {
  const bytes = new Uint8Array(44 + samples.length * 2);
  const v = new DataView(bytes.buffer);
  const ascii = (at: number, s: string) => [...s].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
  ascii(0, "RIFF");
  v.setUint32(4, 36 + samples.length * 2, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, sampleRate, true);
  v.setUint32(28, sampleRate * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  ascii(36, "data");
  v.setUint32(40, samples.length * 2, true);
  samples.forEach((s, i) => v.setInt16(44 + i * 2, s, true));
  return bytes;
}

export function rms16(samples: Int16Array): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (const s of samples) sum += (s / 32768) ** 2;
  return Math.sqrt(sum / samples.length);
}

/** The local path's frames since the last flush. */
export class FrameBuffer {
  private frames: Int16Array[] = [];
  private total = 0;

  get samples(): number {
    return this.total;
  }

  /** Adds a frame; answers true when the segment reached its cap and must be flushed now. */
  push(frame: Int16Array, speechStarted: boolean): boolean {
    this.frames.push(frame);
    this.total += frame.length;
    if (!speechStarted) {
      // Only the last two seconds before speech are worth sending.
      while (this.total > PRE_ROLL_SAMPLES && this.frames.length > 1) this.total -= this.frames.shift()!.length;
      return false;
    }
    return this.total >= SEGMENT_CAP_SAMPLES;
  }

  /** Takes every frame as one segment and empties the buffer. */
  take(): Int16Array {
    const out = new Int16Array(this.total);
    let at = 0;
    for (const f of this.frames) {
      out.set(f, at);
      at += f.length;
    }
    this.frames = [];
    this.total = 0;
    return out;
  }
}

export type SegmentVerdict =
  | { kind: "send" }
  | { kind: "drop" }
  | { kind: "toast"; text: string };

/**
 * Whether a segment goes to transcription. A silent device is reported once per
 * session; silence after something was heard is a trailing tail, dropped quietly.
 */
export function judgeSegment(samples: Int16Array, transcribedThisSession: boolean, device: string): SegmentVerdict {
  if (samples.length === 0) return { kind: "toast", text: "Didn't catch any audio — try again." };
  if (rms16(samples) >= DEAD_DEVICE_RMS) return { kind: "send" };
  if (transcribedThisSession) return { kind: "drop" };
  return { kind: "toast", text: `No audio from ${device} — check your input device in System Settings → Sound.` };
}
