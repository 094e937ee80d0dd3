// The prompt bar's prompts go through the intent router; what the router
// hands to the agent loop runs as the bar's foreground run.

import { pickChoice } from "../actions/choice";
import { activeCanvas } from "../canvas/active";
import {
  dispatchByActionId,
  loadRouterSettings,
  routePrompt,
  routerKernel,
  setForegroundRunner,
  setPromptLaneHost,
} from "../router";
import { promptLane, setPromptRouter, setSummaryViewOpener } from "../prompt";
import { openOverlay } from "./overlays";
import { setSlidesAgentHandOff } from "../slides";
import { looksLikeNavigation, routeBrowserPrompt } from "../browser";
import { registerProblemContext } from "../services/problemReports";

const surfaceNow = () => activeCanvas()?.kind ?? "home";

/** The router's decision for a prompt as one line, for "/route". */
async function explain(text: string): Promise<string> {
  const k = routerKernel();
  if (!k) return "the router is still starting — this would go to the agent";
  const s = loadRouterSettings();
  const tier0 = s.tier0Enabled;
  // A dry run never asks a hosted model.
  const r = await k.dispatch({ prompt: text, context: { surface: surfaceNow() } }, { tiers: { regex: tier0 && s.quorinRegexEnabled, exact: tier0 && s.quorinRegexEnabled, ann: tier0 && s.quorinAnnEnabled, llm: false } });
  const d = r.decision;
  const top = d.primary;
  const conf = `${d.confidence.toFixed(2)}, margin ${d.margin.toFixed(2)}`;
  if (top && (d.kind === "dispatch" || d.kind === "preview")) return `${d.kind} ${top.actionId} (${conf}) — nothing was run`;
  if (top && d.kind === "ask") return `ask before ${top.actionId} (${conf}) — nothing was run`;
  return `agent run (${d.reason || d.kind}) — nothing was run`;
}

export function wirePromptRouter(): () => void {
  const lane = promptLane();
  setForegroundRunner((prompt, hint) =>
    lane.runForeground({ prompt, routerHint: `${hint.reason}${hint.topActionIds.length ? `; nearest actions: ${hint.topActionIds.join(", ")}` : ""}` }),
  );
  setPromptLaneHost({
    rememberPrompt: lane.rememberPrompt,
    isRunActive: lane.isRunActive,
    cancelRun: () => lane.cancelRun({ quiet: true }),
    enqueue: (text) => void lane.runForeground({ prompt: text }),
    answerPending: lane.answerPending,
    pickChoice,
  });
  // The router's trace lines already carry "[redacted]" for prompts that look sensitive.
  registerProblemContext({ recentDecisions: () => routerKernel()?.recentTraces(10) ?? [] });
  // "add a slide about pricing" is the slides agent's work: the deck action hands its text to the same run.
  setSlidesAgentHandOff((text) => (void lane.runForeground({ prompt: text }), true));
  setSummaryViewOpener((text) => openOverlay({ instanceId: `ov-summary-${Date.now().toString(36)}`, pluginId: "prompt.summary", state: { text }, baseFrame: null }));
  setPromptRouter({
    route: (text, ctx) => {
      const routed = () => routePrompt(text, { surface: surfaceNow(), selection: ctx.selection ?? undefined, refs: ctx.attachments, skipQuorin: ctx.skipRouter });
      // While the browser shows, a navigation prompt is offered to its router first; "none" goes on as usual.
      if (ctx.skipRouter || surfaceNow() !== "browser" || !looksLikeNavigation(text)) return routed();
      return routeBrowserPrompt(text).then((acted) => (acted ? null : routed()));
    },
    explain,
    runAction: (id, text) => dispatchByActionId(id, text ? { text } : {}, { prompt: text, surface: surfaceNow() }),
  });
  return () => {
    setForegroundRunner(null);
    setPromptLaneHost(null);
    setPromptRouter(null);
    setSummaryViewOpener(() => {});
    setSlidesAgentHandOff(null);
  };
}
