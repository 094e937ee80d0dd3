/// <reference types="node" />
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { runInNewContext } from "node:vm";
import { describe, expect, it } from "vitest";

import { FrameBuffer, PRE_ROLL_SAMPLES, SEGMENT_CAP_SAMPLES, encodeWav, judgeSegment } from "./audio";
import { HANDS_FREE_IDLE_MS, VoiceActivity } from "./vad";
import { biasPrompt, snapTarget, spokenStop } from "./words";

/** Runs the page's worklet file with a stand-in for the audio worklet scope. */
function loadWorklet() {
  const posted: Int16Array[] = [];
  let Processor: (new () => { process(i: Float32Array[][]): boolean; port: { onmessage(e: { data: unknown }): void } }) | null = null;
  class AudioWorkletProcessor {
    port = { onmessage: (_: { data: unknown }) => {}, postMessage: (b: ArrayBuffer) => posted.push(new Int16Array(b)) };
  }
  runInNewContext(readFileSync(resolve(__dirname, "../../public/pcm-processor.js"), "utf8"), {
    AudioWorkletProcessor,
    registerProcessor: (name: string, cls: typeof Processor) => {
      expect(name).toBe("pcm-processor");
      Processor = cls;
    },
    Int16Array,
    Math,
  });
  return { node: new Processor!(), posted };
}

describe("capture worklet", () => {
  it("clamps and scales floats to 16-bit frames of 3200 samples from the first channel", () => {
    const { node, posted } = loadWorklet();
    const block = new Float32Array(3200).fill(0.25);
    block.set([1, -1, 2, -2, 0.5, -0.5, 0]);
    expect(node.process([[block, new Float32Array(3200).fill(0.9)]])).toBe(true);
    expect(posted).toHaveLength(1);
    expect([...posted[0]!.slice(0, 7)]).toEqual([32767, -32768, 32767, -32768, 16383, -16384, 0]);
    expect(posted[0]![3199]).toBe(8191);
  });

  it("posts only whole frames and stops on 'stop'", () => {
    const { node, posted } = loadWorklet();
    for (let i = 0; i < 24; i++) node.process([[new Float32Array(128)]]);
    expect(posted).toHaveLength(0); // 3072 of 3200 samples
    node.process([[new Float32Array(128)]]);
    expect(posted).toHaveLength(1);
    node.port.onmessage({ data: "stop" });
    expect(node.process([[new Float32Array(128)]])).toBe(false);
  });
});

describe("WAV files", () => {
  it("are read back by Python's wave module as 16 kHz mono 16-bit with the same samples", () => {
    const dir = mkdtempSync(join(tmpdir(), "halm-wav-"));
    try {
      const samples = Int16Array.from([0, 1, -1, 32767, -32768, 1234]);
      writeFileSync(join(dir, "a.wav"), encodeWav(samples));
      const out = execFileSync("python3", [
        "-c",
        "import wave,sys,struct\nw=wave.open(sys.argv[1])\nn=w.getnframes()\nprint(w.getnchannels(),w.getframerate(),w.getsampwidth(),list(struct.unpack('<%dh'%n,w.readframes(n))))",
        join(dir, "a.wav"),
      ]).toString();
      expect(out.trim()).toBe("1 16000 2 [0, 1, -1, 32767, -32768, 1234]");
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe("voice activity", () => {
  // A reading every 100 ms: "S" loud, "q" quiet, "m" in between.
  function run(pattern: string, handsFree = true, start = 0) {
    const vad = new VoiceActivity(start, handsFree);
    const level = { S: 0.05, q: 0.01, m: 0.03 } as const;
    return [...pattern].map((c, i) => vad.onLevel(level[c as keyof typeof level], start + i * 100));
  }
  const firstEvent = (events: ReturnType<typeof run>) => {
    const i = events.findIndex((e) => e !== null);
    return i < 0 ? null : [events[i], i * 100];
  };

  it.each([
    ["speech then 1.5 s of silence ends the utterance", "SSSS" + "q".repeat(16), ["utterance-end", 1900]],
    ["too little silence", "SSSS" + "q".repeat(15), null],
    ["a blip shorter than 300 ms still needs 300 ms from its start", "S" + "q".repeat(16), ["utterance-end", 1600]],
    ["levels between the thresholds neither start nor end anything", "m".repeat(40), null],
    ["a mid level does not reset the silence", "SSSS" + "qqqqqqqq" + "m" + "qqqqqqq", ["utterance-end", 1900]],
    ["speech again restarts the silence", "SSSS" + "qqqqqqqq" + "S" + "q".repeat(16), ["utterance-end", 2800]],
  ])("%s", (_, pattern, event) => expect(firstEvent(run(pattern))).toEqual(event));

  it("ends a hands-free session after 180 s without speech, not a single-shot one", () => {
    const idle = new VoiceActivity(0, true);
    expect(idle.onLevel(0.01, HANDS_FREE_IDLE_MS - 1)).toBe(null);
    expect(idle.onLevel(0.01, HANDS_FREE_IDLE_MS)).toBe("idle-stop");
    expect(new VoiceActivity(0, false).onLevel(0.01, HANDS_FREE_IDLE_MS * 2)).toBe(null);
  });
});

describe("frame buffer and segments", () => {
  const frame = (v = 1000) => new Int16Array(3200).fill(v);

  it("keeps two seconds before speech and flushes at the 60 s cap", () => {
    const b = new FrameBuffer();
    for (let i = 0; i < 30; i++) b.push(frame(i), false);
    expect(b.samples).toBe(PRE_ROLL_SAMPLES);
    let capped = false;
    let frames = 0;
    while (!capped) {
      capped = b.push(frame(), true);
      frames++;
    }
    expect(b.samples).toBe(SEGMENT_CAP_SAMPLES);
    const seg = b.take();
    expect(seg[0]).toBe(20); // the oldest kept pre-roll frame
    expect(seg.length).toBe(PRE_ROLL_SAMPLES + frames * 3200);
    expect(b.samples).toBe(0);
  });

  it("keeps a single frame longer than the pre-roll", () => {
    const b = new FrameBuffer();
    b.push(new Int16Array(40_000), false);
    expect(b.samples).toBe(40_000);
  });

  it.each([
    ["empty", new Int16Array(0), false, { kind: "toast", text: "Didn't catch any audio — try again." }],
    ["speech", frame(1000), false, { kind: "send" }],
    ["just above the dead-device level", frame(50), false, { kind: "send" }],
    [
      "first segment silent",
      frame(40),
      false,
      { kind: "toast", text: "No audio from USB Mic — check your input device in System Settings → Sound." },
    ],
    ["silent tail after speech", frame(0), true, { kind: "drop" }],
  ])("%s", (_, samples, transcribed, verdict) => expect(judgeSegment(samples, transcribed, "USB Mic")).toEqual(verdict));
});

describe("recognised text", () => {
  it("builds the bias prompt and keeps its last 300 characters", () => {
    expect(biasPrompt(["docs", "mail", "docs"], ["Save", "x", "A label far too long to be read"])).toBe(
      "Halm voice commands. Apps: docs, mail. Verbs: go to, open, switch to, show tools, select, click, next, previous, escape, cancel, generate image. On screen now: Save.",
    );
    const long = biasPrompt(Array.from({ length: 40 }, (_, i) => `app${i}`), []);
    expect(long).toHaveLength(300);
    expect(long.endsWith("generate image.")).toBe(true);
  });

  const VOCAB = ["calendar", "mail", "docs", "sheets", "notes", "slides", "home"];
  it.each([
    ["Open the calender", "Open the calendar"],
    ["go to my calnder.", "go to my calendar."],
    ["open the calendar", "open the calendar"],
    ["switch to mall", "switch to mail"],
    ["open maxl", "open mail"],
    ["open mxyl", "open mail"],
    ["open mxyzl", "open mxyzl"],
    ["open dox", "open dox"], // three letters allow only one edit
    ["open dxxs", "open docs"],
    ["open notez", "open notes"],
    ["take me to the big new calender", "take me to the big new calendar"],
    ["take me to the big red new calender", "take me to the big red new calender"],
    ["what is the calender", "what is the calender"],
  ])("snaps %j to %j", (said, snapped) => expect(snapTarget(said, VOCAB)).toBe(snapped));

  it("leaves a word with two equally near names alone", () => {
    expect(snapTarget("open bat", ["cat", "hat"])).toBe("open bat");
  });

  it.each([
    ["ok, stop listening please", true, ""],
    ["stop listening please", true, ""],
    ["mic off", true, ""],
    ["hey halm, could you please turn off the microphone", true, ""],
    ["Turn the mic off. Thanks", true, "Thanks"],
    ["Open the calendar. Stop listening.", true, "Open the calendar."],
    ["stop the music", false, "stop the music"],
    ["stop listening to the radio", false, "stop listening to the radio"],
    ["ok, stop listening, open mail", false, "ok, stop listening, open mail"],
    ["mute, the mic", true, ""],
  ])("%j stops: %s, delivers %j", (said, stop, rest) => expect(spokenStop(said)).toEqual({ stop, rest }));
});
