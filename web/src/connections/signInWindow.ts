// Sign-in windows of the browser pane: a site's sign-in opens in a window of
// its own (the core's auth pop-out), and when that window has come back to
// the site the pane reloads the tab.

import { authPopoutCompleteEvent, authPopoutOpen } from "../commands/accounts";
import { scopedListen } from "../core/shell";

/** Opens the tab's sign-in window; `onComplete` runs once when it is done. Answers the unlisten. */
export async function openSignInWindow(tabId: string, authUrl: string, onComplete: () => void): Promise<() => void> {
  let host: string;
  try {
    host = new URL(authUrl).hostname;
  } catch {
    throw new Error(`not a sign-in address: ${authUrl}`);
  }
  let done = false;
  const stop = scopedListen(authPopoutCompleteEvent(tabId), () => {
    if (done) return;
    done = true;
    stop();
    onComplete();
  });
  try {
    await authPopoutOpen(tabId, authUrl, host);
  } catch (e) {
    stop();
    throw e;
  }
  return stop;
}
