// A whole buffered event stream read at once, as the tests' reference for
// what the streaming readers must yield however the bytes arrive.
import { AnthropicSseParser, dataPayload } from "./sse";
import type { AdapterEvent } from "./types";

/** Every event of a whole buffered event stream. */
export function parseAnthropicSse(text: string): AdapterEvent[] {
  const parser = new AnthropicSseParser();
  const out: AdapterEvent[] = [];
  for (const line of text.split("\n")) {
    const p = dataPayload(line);
    if (p === null || p === "[DONE]") continue;
    let ev: Record<string, unknown>;
    try {
      ev = JSON.parse(p) as Record<string, unknown>;
    } catch {
      continue;
    }
    out.push(...parser.feed(ev));
  }
  return out;
}
