// A 20 MB Anthropic event stream, fed in 512-byte pieces through the page's
// line splitter and event parser, beside eventsource-parser plus JSON.parse
// on the same pieces, in one run. Prints the medians and their ratio.

import { createParser } from "../../web/node_modules/eventsource-parser/dist/index.js";
import { AnthropicSseParser, dataPayload, LineSplitter } from "../../web/src/ai/sse";

const TARGET_BYTES = 20 * 1024 * 1024;
const PIECE = 512;
const ROUNDS = Number(process.env.ROUNDS ?? 7);

function recordedStream(): Uint8Array {
  const ev = (type: string, body: object) => `event: ${type}\ndata: ${JSON.stringify({ type, ...body })}\n\n`;
  const parts: string[] = [ev("message_start", { message: { id: "msg_1", usage: { input_tokens: 1200, cache_read_input_tokens: 800 } } })];
  const words = ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dogs", "grüße", "naïve", "café", "😀", "—", "résumé"];
  let size = parts[0].length;
  let block = 0;
  let i = 0;
  while (size < TARGET_BYTES) {
    let chunk: string;
    if (i % 400 === 399) {
      // a tool call now and then, its arguments in pieces
      block += 1;
      chunk =
        ev("content_block_start", { index: block, content_block: { type: "tool_use", id: `tu_${block}`, name: "lookup", input: {} } }) +
        ev("content_block_delta", { index: block, delta: { type: "input_json_delta", partial_json: '{"query": "' } }) +
        ev("content_block_delta", { index: block, delta: { type: "input_json_delta", partial_json: `item ${block}"}` } }) +
        ev("content_block_stop", { index: block });
    } else {
      const text = Array.from({ length: 6 }, (_, k) => words[(i * 7 + k) % words.length]).join(" ") + " ";
      chunk = ev("content_block_delta", { index: 0, delta: { type: "text_delta", text } });
    }
    parts.push(chunk);
    size += chunk.length;
    i++;
  }
  parts.push(ev("message_delta", { delta: { stop_reason: "end_turn" }, usage: { output_tokens: 99999 } }), ev("message_stop", {}));
  return new TextEncoder().encode(parts.join(""));
}

function pieces(bytes: Uint8Array): string[] {
  // As the core sends them: text pieces, an incomplete character held for the next.
  const dec = new TextDecoder();
  const out: string[] = [];
  for (let o = 0; o < bytes.length; o += PIECE) out.push(dec.decode(bytes.subarray(o, o + PIECE), { stream: true }));
  out.push(dec.decode());
  return out;
}

function ours(chunks: string[]): number {
  const lines = new LineSplitter();
  const parser = new AnthropicSseParser();
  let events = 0;
  for (const c of chunks)
    for (const line of lines.push(c)) {
      const p = dataPayload(line);
      if (p === null || p === "[DONE]") continue;
      events += parser.feed(JSON.parse(p) as Record<string, unknown>).length;
    }
  return events;
}

function baseline(chunks: string[]): number {
  let events = 0;
  const parser = createParser({
    onEvent(e) {
      const v = JSON.parse(e.data) as { type?: string };
      if (v.type) events += 1;
    },
  });
  for (const c of chunks) parser.feed(c);
  return events;
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const bytes = recordedStream();
const chunks = pieces(bytes);
console.log(`stream: ${(bytes.length / 1048576).toFixed(1)} MB in ${chunks.length} pieces of ${PIECE} bytes; ${ROUNDS} rounds each, alternating`);
const a: number[] = [];
const b: number[] = [];
let sink = 0;
for (let r = 0; r < ROUNDS; r++) {
  let t = performance.now();
  sink += ours(chunks);
  a.push(performance.now() - t);
  t = performance.now();
  sink += baseline(chunks);
  b.push(performance.now() - t);
}
const ma = median(a);
const mb = median(b);
console.log(`page splitter + AnthropicSseParser: ${ma.toFixed(1)} ms median`);
console.log(`eventsource-parser + JSON.parse:    ${mb.toFixed(1)} ms median`);
console.log(`ratio ${(ma / mb).toFixed(2)}x (goal at most 1.30x)${sink < 0 ? "" : ""}`);
