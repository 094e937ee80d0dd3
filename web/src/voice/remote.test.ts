import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { AI_DEFAULTS, useAiSettings } from "../ai/settings";
import { useNetworkModeStore } from "../net/posture";
import { REMOTE_BLOCKED, remoteVoice, usesRemotePath, voiceTokenFor } from "./remote";

const HUB = "https://hub.example.org";
beforeEach(() => {
  useAiSettings.setState({ ...AI_DEFAULTS, zanuHubUrl: HUB, zanuToken: "hub-bearer", voiceToken: "voice-key" });
  useNetworkModeStore.setState({ mode: "online" } as never);
});
afterEach(() => vi.restoreAllMocks());

describe("remote voice", () => {
  it.each([
    [`${HUB}/v1/chat/completions`, "hub-bearer"],
    ["https://hub.example.org:444/v1/chat/completions", "voice-key"],
    ["https://evil.example/v1/chat/completions", "voice-key"],
    ["http://localhost:9000/v1/chat/completions", "voice-key"],
  ])("a request to %s carries %s", (url, token) => {
    expect(voiceTokenFor(url, useAiSettings.getState())).toBe(token);
  });

  it.each([
    [{ voiceMode: "ask", voiceTranscribeBackend: "local", voiceAiUrl: "" }, true],
    [{ voiceMode: "transcribe", voiceTranscribeBackend: "gemma", voiceAiUrl: "http://x/v1/chat/completions " }, true],
    [{ voiceMode: "transcribe", voiceTranscribeBackend: "gemma", voiceAiUrl: "http://x/v1/audio" }, false],
    [{ voiceMode: "transcribe", voiceTranscribeBackend: "local", voiceAiUrl: "http://x/v1/chat/completions" }, false],
  ])("path for %j is remote: %s", (s, remote) => expect(usesRemotePath(s)).toBe(remote));

  it.each([
    ["", "No voice URL configured."],
    ["file:///tmp/x", "The voice URL must be an http or https address."],
    ["javascript:alert(1)", "The voice URL must be an http or https address."],
  ])("refuses %j before sending", async (url, message) => {
    useAiSettings.setState({ voiceAiUrl: url });
    const fetcher = vi.fn();
    await expect(remoteVoice(new Int16Array(10), "transcribe", fetcher)).rejects.toThrow(message);
    expect(fetcher).not.toHaveBeenCalled();
  });

  it("refuses a remote address while remote models are forbidden, but not the local daemon", async () => {
    useNetworkModeStore.setState({ mode: "llm-local" } as never);
    useAiSettings.setState({ voiceAiUrl: "https://voice.example/v1/chat/completions" });
    const fetcher = vi.fn(async () => new Response(JSON.stringify({ choices: [{ message: { content: " hi " } }] })));
    await expect(remoteVoice(new Int16Array(10), "transcribe", fetcher)).rejects.toThrow(REMOTE_BLOCKED);
    useAiSettings.setState({ voiceAiUrl: "http://localhost:9000/v1/chat/completions" });
    expect(await remoteVoice(new Int16Array(10), "transcribe", fetcher)).toBe("hi");
  });

  it("posts the WAV with the instruction and reports a failed status with the body's start", async () => {
    useAiSettings.setState({ voiceAiUrl: `${HUB}/v1/chat/completions` });
    const fetcher = vi.fn(async (_u: unknown, init?: RequestInit) => {
      const body = JSON.parse(String(init!.body));
      expect((init!.headers as Record<string, string>).Authorization).toBe("Bearer hub-bearer");
      expect(body.model).toBe("gemma");
      const [audio, text] = body.messages[0].content;
      expect(atob(audio.input_audio.data).slice(0, 4)).toBe("RIFF");
      expect(text.text).toMatch(/^Listen to the spoken request/);
      return new Response("x".repeat(300), { status: 502 });
    });
    await expect(remoteVoice(new Int16Array(10), "ask", fetcher)).rejects.toThrow(`Voice transcription failed (502): ${"x".repeat(200)}`);
  });
});
