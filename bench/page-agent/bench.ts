// Fitting a long agent chat to the request budget (estimate, trim, wire
// payload), timed beside gpt-tokenizer counting the same texts. Prints the
// medians of paired rounds and their ratio; the goal is at most 0.1× the
// tokenizer's time, so a long run's rounds stay cheap.

import { performance } from "node:perf_hooks";
import { countTokens } from "gpt-tokenizer";
import { fitRequest, totalCost } from "../../web/src/ai/budget";
import type { ChatMessage, ToolDecl } from "../../web/src/ai/types";

const rounds = Number(process.argv[process.argv.length - 1]) || 5;

let seed = 7;
const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const WORDS = "the agent read seven rows of quarterly revenue and wrote a short summary for the team with notes on risk Grüße über straße 東京 数据".split(" ");
const words = (n: number) => Array.from({ length: n }, () => WORDS[Math.floor(rnd() * WORDS.length)]).join(" ");
const B64 = "iVBORw0KGgoAAAANSUhEUgAA".repeat(400);

/** 400 messages, about 3 MB: a user turn, an assistant turn with a tool call, its result, again. */
function chat(): ChatMessage[] {
  const out: ChatMessage[] = [];
  for (let i = 0; out.length < 399; i++) {
    if (i % 10 === 0) out.push({ role: "user", content: words(40) });
    const id = `call-${i}`;
    out.push({ role: "assistant", content: words(30), toolCalls: [{ id, name: "agent_tools_docs_read_both", input: { pageId: `p${i}`, range: [i, i + 40] } }] });
    const body = i % 17 === 0 ? `{"image":"data:image/png;base64,${B64}"}` : JSON.stringify({ rows: Array.from({ length: 120 }, (_, k) => ({ k, text: words(22) })) });
    out.push({ role: "tool_result", toolCallId: id, content: body });
  }
  out.push({ role: "user", content: `now write the report of ${words(20)}` });
  return out;
}

const tools: ToolDecl[] = Array.from({ length: 40 }, (_, i) => ({
  name: `agent_tools_family${i % 8}_tool${i}_both`,
  description: words(25),
  inputSchema: { type: "object", properties: { q: { type: "string", description: words(8) }, n: { type: "number" } }, required: ["q"] },
}));
const system = `${words(400)}\n\nCOLD MENU:\n${words(300)}`;

const messages = chat();
const bytes = messages.reduce((s, m) => s + m.content.length, 0);
const opts = { system, tools, maxTokens: 2048 };
const silent = <T,>(f: () => T): T => {
  const info = console.info;
  const warn = console.warn;
  console.info = () => {};
  console.warn = () => {};
  try {
    return f();
  } finally {
    console.info = info;
    console.warn = warn;
  }
};

/** One fit of the chat; `fresh` copies every message first, so nothing estimated in an earlier round is reused. */
function ours(chat: ChatMessage[], fresh: boolean): { ms: number; before: number; after: number; wire: number } {
  const input = fresh ? chat.map((m) => ({ ...m })) : chat;
  const t0 = performance.now();
  const { messages: fitted, estimate: after } = silent(() => fitRequest(input, opts, 200_000));
  const wire = JSON.stringify({ system, tools, messages: fitted, max_tokens: 2048 }).length;
  const ms = performance.now() - t0;
  return { ms, before: totalCost(messages, opts), after, wire };
}

function peer(): { ms: number; tokens: number } {
  const t0 = performance.now();
  let tokens = countTokens(system) + countTokens(JSON.stringify(tools));
  for (const m of messages) {
    tokens += countTokens(m.content);
    for (const c of m.toolCalls ?? []) tokens += countTokens(c.name) + countTokens(JSON.stringify(c.input));
  }
  return { ms: performance.now() - t0, tokens };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
ours(messages, true);
peer();
const a: number[] = [];
const w: number[] = [];
const b: number[] = [];
let last = ours(messages, true);
let counted = 0;
// A round of a running turn: the same conversation plus the round's new call and result.
const running = [...messages];
ours(running, false);
for (let r = 0; r < rounds; r++) {
  last = ours(messages, true);
  a.push(last.ms);
  running.splice(running.length - 1, 0,
    { role: "assistant", content: words(20), toolCalls: [{ id: `n${r}`, name: "agent_tools_docs_read_both", input: { r } }] },
    { role: "tool_result", toolCallId: `n${r}`, content: JSON.stringify({ rows: Array.from({ length: 120 }, (_, k) => ({ k, text: words(22) })) }) },
  );
  w.push(ours(running, false).ms);
  const p = peer();
  b.push(p.ms);
  counted = p.tokens;
}
const ma = median(a);
const mw = median(w);
const mb = median(b);
console.log(`page-agent request fitting: ${messages.length} messages, ${(bytes / 1e6).toFixed(2)} MB of text, ${tools.length} tools, ${rounds} rounds`);
console.log(`  estimate ${last.before} tokens → trimmed ${last.after} (ceiling 177952), wire payload ${(last.wire / 1e6).toFixed(2)} MB; gpt-tokenizer counts ${counted}`);
console.log(`  fit, every message new (estimate + trim + payload): median ${ma.toFixed(1)} ms`);
console.log(`  fit, a running turn's next round:                  median ${mw.toFixed(1)} ms`);
console.log(`  gpt-tokenizer count of the same texts:             median ${mb.toFixed(1)} ms`);
console.log(`  ratio ${(ma / mb).toFixed(3)}× new, ${(mw / mb).toFixed(3)}× per round (goal ≤ 0.1×)`);
