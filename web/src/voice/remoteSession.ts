// One remote voice session: the clip is recorded until the user stops it or a
// silence ends the utterance, then sent whole as WAV to the chat-completions
// address, to be transcribed (delivered, and submitted after a silence) or
// answered (the answer becomes the AI response to "(voice)").
//
// The clip comes from the same capture worklet as the local path: its frames
// are already the 16 kHz mono samples the WAV holds, so nothing is compressed
// only to be decoded and resampled again.

import { FrameBuffer } from "./audio";
import type { VoiceSessionDeps } from "./session";
import { VoiceActivity } from "./vad";

export const NO_CLIP = "Didn't catch any audio — check the mic and try again.";
export const REMOTE_FAILED = "Voice transcription failed";

/** What a remote session shares with a local one, with the request and the answer's place. */
export type RemoteSessionDeps = Pick<VoiceSessionDeps, "now" | "recordMode" | "voiceMode" | "deliver" | "submit" | "notify" | "onError" | "release"> & {
  send(pcm: Int16Array, mode: "transcribe" | "ask"): Promise<string>;
  /** An "ask" answer, shown as the response to the prompt "(voice)". */
  answer(text: string): void;
};

export class RemoteVoiceSession {
  private readonly buffer = new FrameBuffer();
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
    // The whole clip is sent: nothing is trimmed before speech, and the local
    // path's segment cap does not apply to one recording.
    this.buffer.push(frame, true);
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
    this.done = this.send(this.buffer.take());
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
