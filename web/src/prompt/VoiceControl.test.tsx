import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { useAiSettings } from "../ai/settings";
import { mountEachTest } from "../test/mount";
import { startRecording, useVoiceStore } from "../voice/recorder";
import { VoiceControl } from "./VoiceControl";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const idle = { recording: false, transcribing: false, level: 0, device: "", error: null };

describe("the prompt bar's voice input", () => {
  const m = mountEachTest();
  let seen: string[];
  const onEvent = (e: Event) => seen.push(e.type);
  beforeEach(() => {
    seen = [];
    window.addEventListener("halm:voice-start", onEvent);
    window.addEventListener("halm:voice-stop", onEvent);
    useVoiceStore.setState(idle);
  });
  afterEach(() => {
    window.removeEventListener("halm:voice-start", onEvent);
    window.removeEventListener("halm:voice-stop", onEvent);
  });
  const render = (folded: boolean) => act(() => m.root.render(<VoiceControl folded={folded} />));
  const button = () => m.host.querySelector("button");

  it("sits under More controls while the microphone is off, and starts a session", () => {
    render(true);
    expect(button()).toBeNull();
    render(false);
    expect(button()?.getAttribute("aria-label")).toBe("Voice input");
    act(() => button()!.click());
    expect(seen).toEqual(["halm:voice-start"]);
  });

  it.each([true, false])("shows listening with the level while a session runs (folded %s), and stops it", (folded) => {
    render(folded);
    act(() => useVoiceStore.setState({ recording: true, level: 0.15, device: "Mock audio device" }));
    const b = button()!;
    expect(b.getAttribute("aria-pressed")).toBe("true");
    expect(b.getAttribute("aria-label")).toBe("Voice input — listening, click to stop");
    expect(b.textContent).toContain("Listening…");
    expect(b.title).toBe("Listening through Mock audio device");
    expect((m.host.querySelector(".prompt-voice-meter > span") as HTMLElement).style.width).toBe("50%");
    act(() => b.click());
    expect(seen).toEqual(["halm:voice-stop"]);
  });

  it("says it is transcribing the last segment once the microphone is off", () => {
    render(true);
    act(() => useVoiceStore.setState({ recording: false, transcribing: true }));
    expect(button()?.textContent).toContain("Transcribing…");
    expect(button()?.disabled).toBe(true);
  });

  it("a refused microphone becomes the AI error the bar shows", async () => {
    const mediaDevices = { getUserMedia: vi.fn(async () => Promise.reject(new Error("Permission denied"))) };
    Object.defineProperty(navigator, "mediaDevices", { value: mediaDevices, configurable: true });
    await startRecording();
    expect(useVoiceStore.getState().recording).toBe(false);
    expect(useAiSettings.getState()).toMatchObject({ status: "error", errorMessage: "Permission denied" });
    mediaDevices.getUserMedia.mockImplementationOnce(async () => Promise.reject(new Error("")));
    await startRecording();
    expect(useAiSettings.getState().errorMessage).toBe("Microphone access denied");
  });
});
