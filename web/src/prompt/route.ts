// The seam to the intent router: a submitted prompt is handed to the router
// when one is installed; without one every prompt is a foreground run.

import { runForeground, type ForegroundRequest } from "./foreground";
import { rememberPrompt } from "./prefs";

export interface RouteContext {
  selection: string | null;
  originPageId: string | null;
  attachments: string[];
  skipRouter?: boolean;
}

export interface PromptRouter {
  /** Routes a prompt; the router starts a foreground run through `runForeground` when it escalates. */
  route(text: string, ctx: RouteContext): Promise<unknown> | unknown;
  /** The router's decision for a prompt, as one line, without acting on it. */
  explain(text: string): Promise<string> | string;
  /** Runs a registered action by id (slash commands without a prompt). */
  runAction?(actionId: string, text: string): Promise<unknown> | unknown;
}

const direct: PromptRouter = {
  route: (text, ctx) => {
    rememberPrompt(text);
    return runForeground(toRequest(text, ctx));
  },
  explain: () => "foreground agent run (no intent router installed)",
};

let router: PromptRouter = direct;

export function setPromptRouter(r: PromptRouter | null): void {
  router = r ?? direct;
}

export const promptRouter = (): PromptRouter => router;

export function toRequest(text: string, ctx: RouteContext): ForegroundRequest {
  return { prompt: text, selection: ctx.selection, originPageId: ctx.originPageId };
}

/** What keeps a page's content from before a prompt, so undo can take the prompt's change back (the shell's undo). */
export interface PromptPreImage {
  arm(pageId: string): void;
  disarm(pageId: string): void;
}
let preImage: PromptPreImage | null = null;
export function setPromptPreImage(p: PromptPreImage | null): void {
  preImage = p;
}

/**
 * A submitted prompt: routed, or straight to the foreground when asked to
 * skip the router. The page it was given on keeps its content from before,
 * so undo can take back what the prompt changed there.
 */
export function dispatchUserPrompt(text: string, ctx: RouteContext): Promise<unknown> | unknown {
  const page = ctx.originPageId;
  const keeper = preImage;
  if (page) keeper?.arm(page);
  const done = () => page && keeper?.disarm(page);
  let r: Promise<unknown> | unknown;
  try {
    r = ctx.skipRouter ? runForeground(toRequest(text, ctx)) : router.route(text, ctx);
  } catch (e) {
    done();
    throw e;
  }
  void Promise.resolve(r).then(done, done);
  return r;
}
