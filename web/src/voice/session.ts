// One local voice session: frames from the capture worklet and level readings
// from the analyser go in; utterances cut by silence are transcribed by the
// local daemon through the core, snapped to known names, checked for a spoken
// stop, and delivered to the prompt bar (submitted after a silence).

import { FrameBuffer, judgeSegment } from "./audio";
import { VoiceActivity } from "./vad";
import { snapTarget, spokenStop } from "./words";

export interface VoiceSessionDeps {
  now(): number;
  /** A hands-free session keeps the microphone on between utterances. */
  handsFree: boolean;
  /** "normal", "test" or a caller's mode; "test" never submits. */
  recordMode: string;
  /** The voice setting: "transcribe" submits after a silence. */
  voiceMode: "transcribe" | "ask";
  device: string;
  transcribe(pcm: Int16Array, prompt: string): Promise<string>;
  biasPrompt(): string;
  vocabulary(): string[];
  deliver(text: string): void;
  submit(text: string): void;
  notify(text: string, ms: number): void;
  onError(message: string): void;
  /** The microphone and audio graph are released. */
  release(): void;
}

export class LocalVoiceSession {
  private readonly buffer = new FrameBuffer();
  private readonly vad: VoiceActivity;
  private transcribedAny = false;
  private stoppedBySilence = false;
  private active = true;
  /** Segments are transcribed one after another, in the order they were cut. */
  private queue: Promise<void> = Promise.resolve();

  constructor(private readonly d: VoiceSessionDeps) {
    this.vad = new VoiceActivity(d.now(), d.handsFree);
  }

  get running(): boolean {
    return this.active;
  }

  onFrame(frame: Int16Array): void {
    if (!this.active) return;
    if (this.buffer.push(frame, this.vad.speaking)) {
      console.info("[voice/local] 60s segment cap — force flush");
      this.flush();
    }
  }

  onLevel(level: number): void {
    if (!this.active) return;
    const ev = this.vad.onLevel(level, this.d.now());
    if (ev === "idle-stop") {
      console.info("[voice/vad] hands-free idle 180000ms — stopping session");
      this.stop();
    } else if (ev === "utterance-end") {
      this.stoppedBySilence = true;
      if (this.d.handsFree) this.flush();
      else this.stop();
    }
  }

  /** Ends the session; what is left in the buffer is the last segment. */
  stop(): Promise<void> {
    if (!this.active) return this.queue;
    this.active = false;
    this.d.release();
    return this.flush();
  }

  /** Waits for every segment cut so far. */
  settled(): Promise<void> {
    return this.queue;
  }

  private flush(): Promise<void> {
    const pcm = this.buffer.take();
    const bySilence = this.stoppedBySilence;
    this.stoppedBySilence = false;
    this.vad.resetUtterance();
    this.queue = this.queue.then(() => this.transcribe(pcm, bySilence));
    return this.queue;
  }

  private async transcribe(pcm: Int16Array, bySilence: boolean): Promise<void> {
    const verdict = judgeSegment(pcm, this.transcribedAny, this.d.device);
    if (verdict.kind === "drop") return;
    if (verdict.kind === "toast") {
      this.d.notify(verdict.text, 4000);
      return;
    }
    let text: string;
    try {
      text = (await this.d.transcribe(pcm, this.d.biasPrompt())).trim();
    } catch (e) {
      this.d.onError(e instanceof Error ? e.message : String(e));
      return;
    }
    this.transcribedAny = true;
    text = snapTarget(text, this.d.vocabulary());
    const { stop, rest } = spokenStop(text);
    if (stop) {
      if (rest) this.d.deliver(rest);
      this.d.notify("Mic off.", 1800);
      if (this.active) {
        this.active = false;
        this.d.release();
        // What was still buffered was said after the stop: it is not sent.
        this.buffer.take();
      }
      return;
    }
    if (text === "") return;
    this.d.deliver(text);
    if (bySilence && this.d.voiceMode === "transcribe" && this.d.recordMode !== "test") this.d.submit(text);
  }
}
