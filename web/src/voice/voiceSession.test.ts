/// <reference types="node" />
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { startFakes, type Fakes } from "../../test/fakes";
import { transcribeZanuLocal } from "../commands/zanu";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { LocalVoiceSession, type VoiceSessionDeps } from "./session";

// The capture worklet's frames: 200 ms at 16 kHz.
const FRAME_SAMPLES = 3200;

let shell: ConsoleShell;
let fakes: Fakes;

beforeAll(async () => {
  fakes = await startFakes({ daemon: {} });
  shell = await installConsoleShell({ env: { ZANU_LOCAL_URL: fakes.urls.daemon! } });
}, 30000);
afterAll(async () => {
  await shell?.remove();
  await fakes?.stop();
});
beforeEach(() => {
  fakes.reset();
  vi.spyOn(console, "info").mockImplementation(() => {});
});

/** A 200 ms frame: a 440 Hz tone for speech, zeros for silence. */
const tone = (amp: number) => Int16Array.from({ length: FRAME_SAMPLES }, (_, i) => Math.round(amp * Math.sin((2 * Math.PI * 440 * i) / 16000)));

function session(over: Partial<VoiceSessionDeps> = {}) {
  let t = 0;
  const seen = { delivered: [] as string[], submitted: [] as string[], notices: [] as string[], released: 0, errors: [] as string[] };
  const s = new LocalVoiceSession({
    now: () => t,
    handsFree: true,
    recordMode: "normal",
    voiceMode: "transcribe",
    device: "Fake Mic",
    transcribe: (pcm, prompt) => transcribeZanuLocal({ token: null, sampleRate: 16000, pcm: [...pcm], prompt }),
    biasPrompt: () => "Halm voice commands. Apps: calendar, mail.",
    vocabulary: () => ["calendar", "mail"],
    deliver: (x) => seen.delivered.push(x),
    submit: (x) => seen.submitted.push(x),
    notify: (x) => seen.notices.push(x),
    onError: (x) => seen.errors.push(x),
    release: () => void seen.released++,
    ...over,
  });
  /** Feeds `n` frames 200 ms apart with one level reading each. */
  const feed = (n: number, frame: Int16Array, level: number) => {
    for (let i = 0; i < n; i++) {
      s.onFrame(frame);
      s.onLevel(level);
      t += 200;
    }
  };
  return { s, seen, feed };
}

const speechRequests = () => fakes.daemon.log().filter((r) => r.path === "/v1/audio/inference");

describe("a local voice session through the real core", () => {
  it("turns an utterance into a snapped, submitted prompt and sends the daemon a 16 kHz mono WAV without the hub token", async () => {
    fakes.daemon.script({ method: "POST", path: "/v1/audio/inference", body: { text: "open the calender" } });
    const { s, seen, feed } = session();
    feed(15, new Int16Array(FRAME_SAMPLES), 0.0); // 3 s of quiet before speaking: only 2 s are kept
    feed(5, tone(8000), 0.2);
    feed(9, new Int16Array(FRAME_SAMPLES), 0.0); // the ninth quiet reading is 1.6 s in: the utterance ends
    await s.settled();
    expect(seen.delivered).toEqual(["open the calendar"]);
    expect(seen.submitted).toEqual(["open the calendar"]);
    expect(s.running).toBe(true); // hands-free: the microphone stays on

    const [req] = speechRequests();
    expect(req).toBeDefined();
    expect(req!.headers.authorization ?? "").not.toContain("hub");
    const bytes = Buffer.from(req!.bodyB64, "base64");
    const at = bytes.indexOf("RIFF");
    expect(at).toBeGreaterThanOrEqual(0);
    const wav = bytes.subarray(at);
    expect(wav.subarray(8, 16).toString("latin1")).toBe("WAVEfmt ");
    expect([wav.readUInt16LE(20), wav.readUInt16LE(22), wav.readUInt32LE(24), wav.readUInt16LE(34)]).toEqual([1, 1, 16000, 16]);
    // 2 s of pre-roll, 1 s of speech and the silence up to the cut.
    const samples = wav.readUInt32LE(40) / 2;
    expect(samples).toBeGreaterThan(3 * 16000);
    expect(samples).toBeLessThan(5 * 16000);
  });

  it("a spoken stop ends the session with 'Mic off.' and delivers the rest", async () => {
    fakes.daemon.script({ method: "POST", path: "/v1/audio/inference", body: { text: "Open mail. Stop listening please." } });
    const { s, seen, feed } = session();
    feed(5, tone(8000), 0.2);
    feed(9, new Int16Array(FRAME_SAMPLES), 0.0);
    await s.settled();
    expect(seen.delivered).toEqual(["Open mail."]);
    expect(seen.submitted).toEqual([]);
    expect(seen.notices).toEqual(["Mic off."]);
    expect(s.running).toBe(false);
    expect(seen.released).toBe(1);
  });

  it("reports a silent first segment once by device, and never sends it", async () => {
    const { s, seen, feed } = session({ handsFree: false });
    feed(3, new Int16Array(FRAME_SAMPLES), 0.0);
    await s.stop();
    expect(seen.notices).toEqual(["No audio from Fake Mic — check your input device in System Settings → Sound."]);
    expect(speechRequests()).toHaveLength(0);
  });

  it("a test-mode session delivers without submitting", async () => {
    fakes.daemon.script({ method: "POST", path: "/v1/audio/inference", body: { text: "go to mail" } });
    const { s, seen, feed } = session({ recordMode: "test" });
    feed(5, tone(8000), 0.2);
    feed(9, new Int16Array(FRAME_SAMPLES), 0.0);
    await s.settled();
    expect(seen.delivered).toEqual(["go to mail"]);
    expect(seen.submitted).toEqual([]);
  });
});
