// One remote voice session: the clip is recorded until the user stops it or a
// silence ends the utterance, then sent whole as WAV to the chat-completions
// address, to be transcribed (delivered, and submitted after a silence) or
// answered (the answer becomes the AI response to "(voice)").
//
// The clip comes from the same capture worklet as the local path: its frames
// are already the 16 kHz mono samples the WAV holds, so nothing is compressed
// only to be decoded and resampled again.

import { VoiceActivity } from "./vad";

export const NO_CLIP = "Didn't catch any audio — check the mic and try again.";
export const REMOTE_FAILED = "Voice transcription failed";

export interface RemoteSessionDeps {
  now(): number;
  /** "normal", "test" or a caller's mode; "test" never submits. */
  recordMode: string;
  voiceMode: "transcribe" | "ask";
  send(pcm: Int16Array, mode: "transcribe" | "ask"): Promise<string>;
  deliver(text: string): void;
  submit(text: string): void;
  /** An "ask" answer, shown as the response to the prompt "(voice)". */
  answer(text: string): void;
  notify(text: string, ms: number): void;
  onError(message: string): void;
  /** The microphone and audio graph are released. */
  release(): void;
}

export class RemoteVoiceSession {
  private frames: Int16Array[] = [];
  private samples = 0;
  private readonly vad: VoiceActivity;
  private stoppedBySilence = false;
  private active = true;
  private done: Promise<void> = Promise.resolve();

  constructor(private readonly d: RemoteSessionDeps) {
    this.vad = new VoiceActivity(d.now(), false);
  }

  get running(): boolean {
    return this.active;
  }

  onFrame(frame: Int16Array): void {
    if (!this.active) return;
    this.frames.push(frame);
    this.samples += frame.length;
  }

  onLevel(level: number): void {
    if (!this.active) return;
    if (this.vad.onLevel(level, this.d.now()) === "utterance-end") {
      this.stoppedBySilence = true;
      void this.stop();
    }
  }

  /** Stops recording and sends the clip; resolves once the answer is handled. */
  stop(): Promise<void> {
    if (!this.active) return this.done;
    this.active = false;
    this.d.release();
    const pcm = new Int16Array(this.samples);
    let at = 0;
    for (const f of this.frames) {
      pcm.set(f, at);
      at += f.length;
    }
    this.frames = [];
    this.samples = 0;
    this.done = this.send(pcm);
    return this.done;
  }

  private async send(pcm: Int16Array): Promise<void> {
    if (pcm.length === 0) {
      this.d.notify(NO_CLIP, 4000);
      return;
    }
    let text: string;
    try {
      text = await this.d.send(pcm, this.d.voiceMode);
    } catch (e) {
      this.d.onError((e instanceof Error && e.message) || REMOTE_FAILED);
      return;
    }
    if (this.d.voiceMode === "ask") {
      this.d.answer(text);
      return;
    }
    if (text === "") return;
    this.d.deliver(text);
    if (this.stoppedBySilence && this.d.recordMode !== "test") this.d.submit(text);
  }
}
