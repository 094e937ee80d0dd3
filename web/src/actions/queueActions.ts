// The run in flight and the prompts waiting behind it: cancelling, showing and
// clearing them without leaving the prompt bar.

import { acted, tell } from "../core/actionBus";
import { toast } from "../core/toast";
import { CANCEL_PHRASES, type ActionSpec } from "../router";
import { callHost } from "./hostBridge";
import { READ, notWired, plural } from "./appShared";

// ---- the prompt queue

const cut = (t: string, n: number) => (t.length > n ? `${t.slice(0, n)}…` : t);

export const queue: ActionSpec[] = [
  {
    id: "app.cancel_run",
    surface: "*",
    label: "Cancel",
    description: "Clears the queued commands and stops listening to the microphone.",
    examples: ["cancel", "stop", "never mind"],
    flow: "in",
    effects: [{ kind: "side_effect", reversibility: "free" }],
    // The prompt lane's own cancel phrases; a run in flight is cancelled by the lane itself.
    patterns: [CANCEL_PHRASES],
    handler: () => {
      window.dispatchEvent(new CustomEvent("halm:voice-stop"));
      const n = callHost("dropQueuedPrompts");
      if (n === false) return notWired("The prompt queue");
      toast(n > 0 ? "Cleared the queued commands." : "Nothing is running.", 2000);
      return acted(n > 0 ? `cleared ${plural(n, "queued command")}` : "nothing was running");
    },
  },
  {
    id: "app.show_prompt_queue",
    surface: "*",
    label: "Show the queue",
    description: "Says which prompts are waiting to run after the current one.",
    examples: ["what's queued", "show the queue", "what is waiting"],
    flow: "out",
    effects: READ,
    patterns: [/^(?:what(?:'s| is) (?:queued|in the queue|waiting)|show(?: me)? the (?:prompt )?queue|list the queue)[?.!]?$/i],
    handler: () => {
      const q = callHost("queuedPrompts");
      if (q === false) return notWired("The prompt queue");
      if (q.length === 0) return tell("Nothing is queued.");
      return tell(`${plural(q.length, "prompt")} waiting: ${q.map((p, i) => `${i + 1}. “${cut(p, 48)}”`).join(", ")}.`);
    },
  },
  {
    id: "app.clear_prompt_queue",
    surface: "*",
    label: "Clear the queue",
    description: "Drops the prompts waiting in the queue; the one running goes on.",
    examples: ["clear the queue", "drop the queued prompts", "empty the queue"],
    flow: "in",
    effects: [{ kind: "side_effect", reversibility: "free" }],
    patterns: [/^(?:clear|empty|flush)(?: the)?(?: prompt)? queue[.!]?$|^drop(?: the| all)? queued (?:prompts|commands)[.!]?$/i],
    handler: () => {
      const n = callHost("dropQueuedPrompts");
      if (n === false) return notWired("The prompt queue");
      return n > 0 ? acted(`dropped ${plural(n, "queued prompt")}`) : tell("Nothing was queued.");
    },
  },
];
