// The active model as features that only want text use it: a streamed answer
// to a conversation, or one whole answer to a system prompt and a user
// message. The features keep their own small model seams; these fill them.

import { getActiveAdapter } from "./active";
import type { ModelRole } from "./settings";
import type { ModelAdapter } from "./types";

export interface TextRequest {
  system?: string;
  messages: { role: "user" | "assistant"; content: string }[];
  maxTokens?: number;
}

export interface StreamingText {
  complete(req: TextRequest): AsyncIterable<string>;
}

export interface OneAnswer {
  complete(req: { system: string; user: string; maxTokens: number }): Promise<string>;
}

export function streamingTextOf(a: ModelAdapter): StreamingText {
  return { complete: (req) => a.complete(req.messages, { system: req.system, maxTokens: req.maxTokens }) };
}

export function oneAnswerOf(a: ModelAdapter): OneAnswer {
  return {
    async complete(req) {
      let text = "";
      for await (const piece of a.complete([{ role: "user", content: req.user }], { system: req.system, maxTokens: req.maxTokens })) text += piece;
      return text;
    },
  };
}

/** The role's active adapter as a text stream; null when no provider serves it now. */
export function activeStreamingText(role?: ModelRole): StreamingText | null {
  const a = getActiveAdapter(role);
  return a ? streamingTextOf(a) : null;
}

/** The role's active adapter as one whole answer; null when no provider serves it now. */
export function activeOneAnswer(role?: ModelRole): OneAnswer | null {
  const a = getActiveAdapter(role);
  return a ? oneAnswerOf(a) : null;
}
