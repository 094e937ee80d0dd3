// A model adapter whose answers are scripted round by round, for the loop's
// and the declaration's tests (and the benchmark). Each script is a list of
// adapter events, an error to throw, or a function of the request.

import type { AdapterEvent, ChatMessage, CompleteOptions, ModelAdapter } from "../ai/types";

export type ScriptStep = AdapterEvent[] | Error | ((messages: ChatMessage[], o: CompleteOptions) => AdapterEvent[] | Error | Promise<AdapterEvent[] | Error>);

export interface ScriptedAdapter extends ModelAdapter {
  requests: Array<{ messages: ChatMessage[]; options: CompleteOptions }>;
  push(...steps: ScriptStep[]): void;
}

/** An answer with text only (and an optional usage). */
export const say = (text: string, usage?: AdapterEvent & { type: "usage" }): AdapterEvent[] => [
  { type: "text", delta: text },
  ...(usage ? [usage] : []),
  { type: "finish", reason: "stop" },
];

/** A round that calls tools. */
export const call = (...calls: Array<{ name: string; input?: unknown; id?: string }>): AdapterEvent[] => [
  ...calls.map((c, i) => ({ type: "tool_call" as const, call: { id: c.id ?? `c${i}-${c.name}`, name: c.name, input: c.input ?? {} } })),
  { type: "finish", reason: "tool" },
];

export function scriptedAdapter(steps: ScriptStep[] = [], extra: Partial<ModelAdapter> = {}): ScriptedAdapter {
  const queue = [...steps];
  const requests: ScriptedAdapter["requests"] = [];
  return {
    id: "scripted",
    name: "Scripted",
    supportsVision: false,
    contextWindow: 200_000,
    requests,
    push: (...more) => queue.push(...more),
    listModels: async () => [],
    async *complete() {
      return "stop";
    },
    async *completeWithTools(messages, options = {}) {
      requests.push({ messages: messages.map((m) => ({ ...m })), options });
      let step = queue.shift() ?? say("(script ran out)");
      if (typeof step === "function") step = await step(messages, options);
      if (step instanceof Error) throw step;
      for (const ev of step) yield ev;
    },
    ...extra,
  };
}

/** An adapter that answers every call the same way, from the request. */
export function answeringAdapter(answer: (messages: ChatMessage[], o: CompleteOptions) => AdapterEvent[], extra: Partial<ModelAdapter> = {}): ScriptedAdapter {
  const a = scriptedAdapter([], extra);
  const inner = a.completeWithTools!.bind(a);
  a.completeWithTools = (messages, options = {}) => {
    a.push(answer(messages, options));
    return inner(messages, options);
  };
  return a;
}
