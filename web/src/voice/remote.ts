// The remote voice path: a recorded clip sent as WAV to a chat-completions
// endpoint that takes audio, to be transcribed or answered. The hub's bearer
// goes only to the hub's own origin; any other address gets the voice token.

import { useAiSettings } from "../ai/settings";
import { egressBlocked } from "../net/posture";
import { proxyFetchFor, type ProxyFetch } from "../net/proxyFetch";
import { encodeWav } from "./audio";

export const TRANSCRIBE_INSTRUCTION = "Transcribe this audio. Output only the transcribed text, no preamble.";
export const ASK_INSTRUCTION =
  "Listen to the spoken request and respond directly. Be concise. Do not transcribe — answer the question or carry out the request as if it were typed.";
export const REMOTE_BLOCKED =
  "Voice transcription is remote and blocked in the current network mode — switch to Online, or point voice at your on-device daemon (a localhost URL) in Settings.";

/** The remote path is taken for "ask", or for the gemma backend at a chat-completions address. */
export function usesRemotePath(s: { voiceMode: string; voiceTranscribeBackend: string; voiceAiUrl: string }): boolean {
  return s.voiceMode === "ask" || (s.voiceTranscribeBackend === "gemma" && s.voiceAiUrl.trim().endsWith("/chat/completions"));
}

const originOf = (u: string) => {
  try {
    return new URL(u).origin;
  } catch {
    return null;
  }
};

/** Which token goes with a voice request to `url`. */
export function voiceTokenFor(url: string, s: { zanuHubUrl: string; zanuToken: string; voiceToken: string }): string {
  const hub = originOf(s.zanuHubUrl);
  if (hub !== null && originOf(url) === hub) return s.zanuToken.trim();
  return s.voiceToken.trim();
}

/** Sends the samples; answers the model's text, trimmed. */
export async function remoteVoice(
  pcm: Int16Array,
  mode: "transcribe" | "ask",
  fetcher: ProxyFetch = proxyFetchFor("llm-remote"),
): Promise<string> {
  const s = useAiSettings.getState();
  const url = s.voiceAiUrl.trim();
  if (url === "") throw new Error("No voice URL configured.");
  let scheme: string;
  try {
    scheme = new URL(url).protocol;
  } catch {
    throw new Error("The voice URL is not an address.");
  }
  if (scheme !== "http:" && scheme !== "https:") throw new Error("The voice URL must be an http or https address.");
  if (egressBlocked(url, "llm-remote")) throw new Error(REMOTE_BLOCKED);
  const wav = encodeWav(pcm);
  let bin = "";
  for (let i = 0; i < wav.length; i += 0x8000) bin += String.fromCharCode(...wav.subarray(i, i + 0x8000));
  const token = voiceTokenFor(url, s);
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetcher(url, {
    method: "POST",
    headers,
    body: JSON.stringify({
      model: "gemma",
      messages: [
        {
          role: "user",
          content: [
            { type: "input_audio", input_audio: { data: btoa(bin), format: "wav" } },
            { type: "text", text: mode === "ask" ? ASK_INSTRUCTION : TRANSCRIBE_INSTRUCTION },
          ],
        },
      ],
    }),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`Voice transcription failed (${res.status}): ${text.slice(0, 200)}`);
  const answer = (JSON.parse(text) as { choices?: Array<{ message?: { content?: unknown } }> }).choices?.[0]?.message?.content;
  return typeof answer === "string" ? answer.trim() : "";
}
