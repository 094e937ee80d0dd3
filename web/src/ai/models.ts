// The built-in model tables of the direct providers.

import type { DirectProvider } from "./settings";
import type { ModelRow } from "./types";

const row = (id: string, label: string, caps: ModelRow["capabilities"], contextWindow: number | undefined, pricing: ModelRow["pricing"]): ModelRow => ({
  id,
  label,
  capabilities: caps,
  ...(contextWindow ? { contextWindow } : {}),
  pricing,
  source: "cloud",
});

export const MODEL_TABLES: Readonly<Record<DirectProvider, readonly ModelRow[]>> = {
  anthropic: [
    row("claude-opus-4-7", "Claude Opus 4.7", ["text", "vision"], 1_000_000, { input: 15, output: 75 }),
    row("claude-sonnet-4-6", "Claude Sonnet 4.6", ["text", "vision"], 1_000_000, { input: 3, output: 15 }),
    row("claude-haiku-4-5", "Claude Haiku 4.5", ["text", "vision"], 200_000, { input: 1, output: 5 }),
  ],
  openai: [
    row("gpt-4o", "GPT-4o", ["text", "vision"], 128_000, { input: 2.5, output: 10 }),
    row("gpt-4o-mini", "GPT-4o mini", ["text", "vision"], 128_000, { input: 0.15, output: 0.6 }),
    row("o3-mini", "o3 mini", ["text"], 200_000, { input: 1.1, output: 4.4 }),
    row("dall-e-3", "DALL·E 3", ["image"], undefined, { perImage: 0.04 }),
    row("gpt-image-1", "gpt-image-1", ["image"], undefined, { perImage: 0.16 }),
  ],
  gemini: [
    row("gemini-2.0-flash", "Gemini 2.0 Flash", ["text", "vision"], 1_000_000, { input: 0.1, output: 0.4 }),
    row("gemini-2.0-flash-lite", "Gemini 2.0 Flash Lite", ["text", "vision"], 1_000_000, { input: 0.075, output: 0.3 }),
    row("gemini-1.5-pro", "Gemini 1.5 Pro", ["text", "vision"], 2_000_000, { input: 1.25, output: 5 }),
    row("imagen-3", "Imagen 3", ["image"], undefined, { perImage: 0.03 }),
  ],
};

export const DEFAULT_MODELS: Readonly<Record<DirectProvider, string>> = {
  anthropic: "claude-opus-4-6",
  openai: "gpt-4o",
  gemini: "gemini-2.0-flash",
};

export function modelRow(provider: DirectProvider, model: string): ModelRow | undefined {
  return MODEL_TABLES[provider].find((r) => r.id === model);
}

/** The one address table of the hosted providers; tests replace it through the test bridge. */
export const providerEndpoints = {
  anthropic: "https://api.anthropic.com/v1/messages",
  openai: "https://api.openai.com/v1/chat/completions",
  openaiImages: "https://api.openai.com/v1/images/generations",
  gemini: "https://generativelanguage.googleapis.com/v1beta/models",
  /** Google Calendar v3, without a trailing slash. */
  googleCalendar: "https://www.googleapis.com/calendar/v3",
  /** The Google-linked mailbox's IMAP and SMTP servers, as host:port. */
  gmailImap: "imap.gmail.com:993",
  gmailSmtp: "smtp.gmail.com:465",
};
export type ProviderEndpoints = typeof providerEndpoints;

export function replaceProviderEndpoints(next: Partial<ProviderEndpoints>): void {
  for (const [k, v] of Object.entries(next)) if (typeof v === "string" && k in providerEndpoints) (providerEndpoints as Record<string, string>)[k] = v;
}
