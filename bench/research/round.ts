// (c) One research round of the loopback fake hub's model making 3 tool calls
// through the agent loop, beside the same model calls and tool calls made
// directly on the hub adapter (both through the real core's HTTP stream).
// Imported by bench.ts, which installs the core.
import { performance } from "node:perf_hooks";
import type { AdapterEvent, ChatMessage, ModelAdapter } from "../../web/src/ai/types";
import { clockText, contextLine, dateBlock } from "../../web/src/agent/loop/prompt";
import { roundTools, runRound } from "../../web/src/research/round";
import type { SearchHit } from "../../web/src/research/prompt";
import { createZanuAdapter } from "../../web/src/ai/hub";
import { anthropicEvents, startFakes, type Fakes } from "../../web/test/fakes";

const HITS: SearchHit[] = Array.from({ length: 6 }, (_, i) => ({ url: `https://s${i}.example/page`, title: `Source ${i}`, snippet: "A snippet of the page. ".repeat(8) }));
const TEXT = "The section's text, with figures like 40% and citations ([1]). ".repeat(40);
const SYSTEM = "You are a research assistant filling one section of a structured deliverable.";
const PROMPT = "You are filling the \"Market\" section.\n" + "Context line.\n".repeat(200);

function script(f: Fakes): void {
  const use = (name: string, input: unknown, n: number) => ({ id: `t${n}`, name, input });
  const replies = [
    anthropicEvents({ tools: [use("agent_tools_web_search_both", { query: "market size" }, 1)], stopReason: "tool_use", usage: { input_tokens: 2000, output_tokens: 20 } }),
    anthropicEvents({ tools: [use("agent_tools_web_search_both", { query: "market growth" }, 2)], stopReason: "tool_use", usage: { input_tokens: 2400, output_tokens: 20 } }),
    anthropicEvents({ tools: [use("project_artifact_write", { title: "Chart", html: "<html><body>chart</body></html>" }, 3)], stopReason: "tool_use", usage: { input_tokens: 2800, output_tokens: 60 } }),
    anthropicEvents({ text: TEXT.match(/.{1,40}/g)!, usage: { input_tokens: 3000, output_tokens: 500 } }),
  ];
  for (const sse of replies) f.hub.script({ path: "/v1/infer/*", sse });
}

const PROFILE = { maxRounds: 4, maxToolCalls: 3, pieceTool: true };
const TOOLS = roundTools(PROFILE);

const tools = {
  search: async () => HITS,
  writePiece: async (title: string) => `artifacts/${title.toLowerCase()}-0123abcd.html`,
};

async function viaLoop(f: Fakes, a: ModelAdapter): Promise<number> {
  script(f);
  const r = await runRound({
    adapter: a,
    system: SYSTEM,
    prompt: PROMPT,
    profile: PROFILE,
    tools,
    firstResults: 6,
    searchLimit: 6,
  });
  return r.text.length;
}

/** The same conversation by hand: each call's events read, its tools run, their results appended. */
async function direct(f: Fakes, a: ModelAdapter): Promise<number> {
  script(f);
  // the same request the loop sends: its system text carries the date and the kind of turn
  const at = new Date();
  const system = [SYSTEM, dateBlock(at), contextLine("autonomous", "the workspace")].join("\n\n");
  const messages: ChatMessage[] = [{ role: "user", content: `${PROMPT}\n\n(Current time: ${clockText(at)}.)` }];
  let text = "";
  for (let i = 0; i < 4; i++) {
    const calls = [];
    text = "";
    for await (const ev of a.completeWithTools!(messages, { system, tools: TOOLS, maxTokens: 4096 })) {
      if (ev.type === "text") text += ev.delta;
      else if (ev.type === "tool_call") calls.push(ev.call);
    }
    if (!calls.length) break;
    messages.push({ role: "assistant", content: text, toolCalls: calls });
    for (const c of calls) {
      const input = c.input as Record<string, string>;
      const out = c.name === "project_artifact_write" ? await tools.writePiece(input.title) : (await tools.search()).map((h, n) => `[${n + 7}] ${h.title}\n    ${h.snippet}\n    ${h.url}`).join("\n");
      messages.push({ role: "tool_result", content: out, toolCallId: c.id });
    }
  }
  return text.trim().length;
}

export async function benchRound(reps: number, median: (xs: number[]) => number): Promise<void> {
  const quiet = { info: console.info, warn: console.warn };
  const loop: number[] = [];
  const bare: number[] = [];
  const N = 20;
  const f = await startFakes({ hub: {} });
  const a = createZanuAdapter(f.urls.hub!, "hub-token", "bedrock-claude");
  let lenA = 0;
  let lenB = 0;
  // the loop's own progress lines are muted on both sides alike
  console.info = console.warn = () => {};
  try {
    for (let w = 0; w < 10; w++) {
      await viaLoop(f, a);
      await direct(f, a);
    }
    for (let r = 0; r < reps; r++) {
      let t = performance.now();
      for (let i = 0; i < N; i++) lenA = await viaLoop(f, a);
      loop.push((performance.now() - t) / N);
      t = performance.now();
      for (let i = 0; i < N; i++) lenB = await direct(f, a);
      bare.push((performance.now() - t) / N);
    }
  } finally {
    console.info = quiet.info;
    console.warn = quiet.warn;
    await f.stop();
  }
  const ratio = median(loop) / median(bare);
  console.log(
    `(c) a round with 3 tool calls (${lenA === lenB ? "same text" : `text differs: ${lenA} vs ${lenB}`}): agent loop ${(median(loop) * 1000).toFixed(0)} µs, direct on the adapter ${(median(bare) * 1000).toFixed(0)} µs, ratio ${ratio.toFixed(2)} (bound 1.20) ${ratio <= 1.2 ? "ok" : "OVER"}`,
  );
}
