// One configured provider (Gemini with a key, nothing else switched on) whose
// answers come from the scripted shell, for page code that asks the AI
// providers' active model.

import { AI_DEFAULTS, useAiSettings } from "../ai/settings";
import { useNetworkModeStore } from "../net/posture";
import { installScriptedShell, streamingCommand, type ScriptedShell } from "./scriptedShell";

export function noModelConfigured(): void {
  useNetworkModeStore.setState({ mode: "online" });
  useAiSettings.setState({ ...AI_DEFAULTS, zanuHubUrl: "", apiKeys: {}, zanuToken: "", providerEnabled: { "zanu-local": false } });
}

/** Configures the one provider and answers every request with `pieces`; `sent()` reads the request bodies. */
export function scriptedModel(pieces: string[]): ScriptedShell & { sent(): Array<Record<string, unknown>> } {
  noModelConfigured();
  useAiSettings.setState({ apiKeys: { gemini: "k" } });
  const sse = pieces.map((text) => `data: ${JSON.stringify({ candidates: [{ content: { parts: [{ text }] } }] })}\n\n`);
  const shell = installScriptedShell({
    proxy_http_stream: streamingCommand(() => [{ kind: "head", status: 200, headers: { "content-type": "text/event-stream" } }, ...sse]),
    zanu_proxy_stream_cancel: () => true,
  });
  return {
    ...shell,
    sent: () => shell.calls.filter((c) => c.cmd === "proxy_http_stream").map((c) => JSON.parse(String(c.args.body)) as Record<string, unknown>),
  };
}
