// The microphone side of voice: the capture worklet and the level meter feed a
// LocalVoiceSession (the daemon through the core) or, for "ask" and a gemma
// chat-completions address, a RemoteVoiceSession; "halm:voice-start" /
// "halm:voice-stop" and the prompt bar's control start and stop it. Recognised
// text reaches the prompt bar as "halm:set-prompt" and is run as "halm:run-prompt".

import { create } from "zustand";

import { runStream, useAiSettings } from "../ai/settings";
import { transcribeZanuLocal } from "../commands/zanu";
import { dispatchDomAction } from "../core/actionBus";
import { toast } from "../core/toast";
import { registerTestHandler } from "../services/testBridge";
import { SAMPLE_RATE } from "./audio";
import { remoteVoice, usesRemotePath } from "./remote";
import { RemoteVoiceSession } from "./remoteSession";
import { LocalVoiceSession } from "./session";
import { levelOfBytes } from "./vad";
import { biasPrompt } from "./words";

export interface VoiceState {
  recording: boolean;
  transcribing: boolean;
  level: number;
  recordMode: string;
  device: string;
  error: string | null;
}

export const useVoiceStore = create<VoiceState>()(() => ({
  recording: false,
  transcribing: false,
  level: 0,
  recordMode: "normal",
  device: "",
  error: null,
}));

/** Where the bias prompt and snapping learn the program's names; the shell sets it. */
let vocabularySource: () => { apps: string[]; onScreen: string[] } = () => ({ apps: [], onScreen: [] });
export const setVoiceVocabulary = (f: typeof vocabularySource) => void (vocabularySource = f);

let session: LocalVoiceSession | RemoteVoiceSession | null = null;

/** A voice failure is the AI error the prompt bar shows, and stays in the voice state. */
function voiceFailed(message: string): void {
  useVoiceStore.setState({ error: message });
  useAiSettings.setState({ status: "error", errorMessage: message });
}

export async function startRecording(mode = "normal"): Promise<void> {
  if (session?.running) return;
  useVoiceStore.setState({ recording: true, recordMode: mode, error: null });
  let stream: MediaStream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1 } });
  } catch (e) {
    useVoiceStore.setState({ recording: false });
    voiceFailed(e instanceof Error && e.message ? e.message : "Microphone access denied");
    return;
  }
  const device = stream.getAudioTracks()[0]?.label || "the system microphone";
  console.info(`[voice] input device: ${device}`);
  const ctx = new AudioContext({ sampleRate: SAMPLE_RATE });
  let raf = 0;
  const release = () => {
    cancelAnimationFrame(raf);
    node?.port.postMessage("stop");
    void ctx.close().catch(() => undefined);
    stream.getTracks().forEach((t) => t.stop());
    useVoiceStore.setState({ recording: false, level: 0 });
  };
  let node: AudioWorkletNode | null = null;
  const settings = useAiSettings.getState();
  const voiceMode = settings.voiceMode === "ask" ? "ask" : "transcribe";
  const busy = async <T>(work: () => Promise<T>): Promise<T> => {
    useVoiceStore.setState({ transcribing: true });
    try {
      return await work();
    } finally {
      useVoiceStore.setState({ transcribing: false });
    }
  };
  const deliver = (text: string) => void dispatchDomAction("halm:set-prompt", { value: text }, { broadcast: true });
  const submit = (text: string) => void dispatchDomAction("halm:run-prompt", { prompt: text }, { broadcast: true });
  const notify = (text: string, ms: number) => toast(text, ms);
  const s: LocalVoiceSession | RemoteVoiceSession = usesRemotePath(settings)
    ? new RemoteVoiceSession({
        now: () => performance.now(),
        recordMode: mode,
        voiceMode,
        send: (pcm, m) => busy(() => remoteVoice(pcm, m)),
        deliver,
        submit,
        answer: (text) => void runStream(async function* () {
          yield text;
        }, "(voice)"),
        notify,
        onError: voiceFailed,
        release,
      })
    : new LocalVoiceSession({
        now: () => performance.now(),
        handsFree: true,
        recordMode: mode,
        voiceMode,
        device,
        // The daemon uses its own key: the hub's bearer never goes to it.
        transcribe: (pcm, prompt) => busy(() => transcribeZanuLocal({ token: null, sampleRate: SAMPLE_RATE, pcm: Array.from(pcm), prompt })),
        biasPrompt: () => {
          const v = vocabularySource();
          return biasPrompt(v.apps, v.onScreen);
        },
        vocabulary: () => vocabularySource().apps.map((a) => a.toLowerCase()),
        deliver,
        submit,
        notify,
        onError: voiceFailed,
        release,
      });
  session = s;
  try {
    await ctx.audioWorklet.addModule("/pcm-processor.js");
    const source = ctx.createMediaStreamSource(stream);
    node = new AudioWorkletNode(ctx, "pcm-processor");
    node.port.onmessage = (e: MessageEvent<ArrayBuffer>) => s.onFrame(new Int16Array(e.data));
    source.connect(node);
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 256;
    source.connect(analyser);
    const bytes = new Uint8Array(analyser.fftSize);
    const tick = () => {
      analyser.getByteTimeDomainData(bytes);
      const level = levelOfBytes(bytes);
      useVoiceStore.setState({ level });
      s.onLevel(level);
      if (s.running) raf = requestAnimationFrame(tick);
    };
    raf = requestAnimationFrame(tick);
    useVoiceStore.setState({ device });
  } catch (e) {
    await s.stop();
    voiceFailed(e instanceof Error ? e.message : String(e));
  }
}

export async function stopRecording(): Promise<boolean> {
  if (!session?.running) return false;
  await session.stop();
  return true;
}

let installed = false;

/** The page events of voice, and the test event that starts a session. */
export function installVoiceEvents(): void {
  if (installed) return;
  installed = true;
  window.addEventListener("halm:voice-start", (e) => {
    const mode = (e as CustomEvent<{ mode?: string }>).detail?.mode ?? "normal";
    if (session?.running) {
      void stopRecording();
      return;
    }
    console.info(`voice start (${mode})`);
    void startRecording(mode);
  });
  window.addEventListener("halm:voice-stop", () => {
    void stopRecording().then((stopped) => console.info(stopped ? "voice session stopped" : "no active recording to stop"));
  });
  registerTestHandler("test:voice", (p) => {
    window.dispatchEvent(new CustomEvent("halm:voice-start", { detail: { mode: typeof p.mode === "string" ? p.mode : "normal" } }));
  });
}
