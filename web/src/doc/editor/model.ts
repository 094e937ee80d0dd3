// The language model as the document editor uses it: one streamed text
// answer. The AI providers supply the adapter (`getActiveAdapter`); the editor
// only needs this much of it.

export interface ModelRequest {
  system?: string;
  messages: { role: "user" | "assistant"; content: string }[];
  maxTokens?: number;
}

export interface TextAdapter {
  complete(req: ModelRequest): AsyncIterable<string>;
}

export type AdapterSource = () => TextAdapter | null;

let source: AdapterSource = () => null;
/** Wires the active adapter of the AI settings into document features. */
export function setDocAdapterSource(s: AdapterSource): void {
  source = s;
}
export const getActiveAdapter: AdapterSource = () => source();

/** The answer trimmed, without a surrounding code fence or one pair of surrounding quotes. */
export function cleanRewrite(answer: string): string {
  let t = answer.trim();
  const fence = /^```[^\n]*\n([\s\S]*?)\n?```$/.exec(t);
  if (fence) t = fence[1].trim();
  const pairs: [string, string][] = [['"', '"'], ["'", "'"], ["“", "”"], ["‘", "’"]];
  for (const [a, b] of pairs) {
    if (t.length >= 2 && t.startsWith(a) && t.endsWith(b)) {
      t = t.slice(a.length, t.length - b.length);
      break;
    }
  }
  return t;
}
