import { describe, expect, it, vi } from "vitest";

import { NO_CLIP, REMOTE_FAILED, RemoteVoiceSession, type RemoteSessionDeps } from "./remoteSession";
import { END_SILENCE_MS } from "./vad";

function session(over: Partial<RemoteSessionDeps> = {}) {
  let t = 0;
  const seen: string[] = [];
  const sent: Int16Array[] = [];
  const d: RemoteSessionDeps = {
    now: () => t,
    recordMode: "normal",
    voiceMode: "transcribe",
    send: async (pcm) => (sent.push(pcm), "open the calendar"),
    deliver: (x) => void seen.push(`deliver ${x}`),
    submit: (x) => void seen.push(`submit ${x}`),
    answer: (x) => void seen.push(`answer ${x}`),
    notify: (x) => void seen.push(`notify ${x}`),
    onError: (x) => void seen.push(`error ${x}`),
    release: () => void seen.push("release"),
    ...over,
  };
  const s = new RemoteVoiceSession(d);
  /** Speech for 400 ms, then silence until the utterance ends. */
  const speakThenFallSilent = () => {
    for (; t <= 400; t += 50) s.onLevel(0.2);
    for (let quiet = 0; quiet <= END_SILENCE_MS && s.running; quiet += 50, t += 50) s.onLevel(0.001);
  };
  return { s, seen, sent, speakThenFallSilent };
}

describe("the remote voice session", () => {
  it("sends the whole clip once a silence ends the utterance, then delivers and submits the text", async () => {
    const { s, seen, sent, speakThenFallSilent } = session();
    s.onFrame(new Int16Array(3200).fill(1000));
    s.onFrame(new Int16Array(3200).fill(-1000));
    speakThenFallSilent();
    expect(s.running).toBe(false);
    await s.stop();
    expect(sent).toHaveLength(1);
    expect(sent[0].length).toBe(6400);
    expect(seen).toEqual(["release", "deliver open the calendar", "submit open the calendar"]);
  });

  it.each([
    ["stopped by the button: delivered, not submitted", {}, false, ["release", "deliver open the calendar"]],
    ["test mode never submits", { recordMode: "test" }, true, ["release", "deliver open the calendar"]],
    ["ask: the answer is the response, nothing goes into the bar", { voiceMode: "ask" as const, send: async (): Promise<string> => "It is 4 pm." }, true, ["release", "answer It is 4 pm."]],
    ["an empty transcript delivers nothing", { send: async (): Promise<string> => "" }, true, ["release"]],
    ["a failure becomes the AI error", { send: async (): Promise<string> => Promise.reject(new Error("Voice transcription failed (500): boom")) }, true, ["release", "error Voice transcription failed (500): boom"]],
    ["a failure without words reads as a failed transcription", { send: async (): Promise<string> => Promise.reject(new Error("")) }, true, ["release", `error ${REMOTE_FAILED}`]],
  ])("%s", async (_name, over, bySilence, want) => {
    const { s, seen, speakThenFallSilent } = session(over);
    s.onFrame(new Int16Array(3200).fill(1000));
    if (bySilence) speakThenFallSilent();
    await s.stop();
    expect(seen).toEqual(want);
  });

  it("a clip with no samples sends nothing and says so; a second stop changes nothing", async () => {
    const send = vi.fn(async () => "x");
    const { s, seen } = session({ send });
    await s.stop();
    await s.stop();
    s.onFrame(new Int16Array(3200));
    expect(send).not.toHaveBeenCalled();
    expect(seen).toEqual(["release", `notify ${NO_CLIP}`]);
  });
});
