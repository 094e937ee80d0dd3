// The one way the page opens a link outside itself: the system's handler
// through the core, or a new browser tab without the desktop app. Only http,
// https, mailto and tel are asked for; the core refuses the rest anyway, and
// refusing here gives the user a plain reason instead of the core's.

import { openExternal as openExternalCommand } from "../commands/app";
import { errorText, isShell } from "../core/shell";
import { toast } from "../core/toast";

export class OpenExternalError extends Error {
  readonly url: string;
  readonly reason: string;
  constructor(url: string, reason: string) {
    super(reason);
    this.name = "OpenExternalError";
    this.url = url;
    this.reason = reason;
  }
}

const ALLOWED = new Set(["http:", "https:", "mailto:", "tel:"]);
export const NOT_A_LINK =
  "that is not a link this machine may be asked to open — Halm opens http, https, mailto, tel links only";

export function openableScheme(url: string): boolean {
  try {
    return ALLOWED.has(new URL(url).protocol);
  } catch {
    return false;
  }
}

export async function openExternal(url: string): Promise<void> {
  if (!openableScheme(url)) throw new OpenExternalError(url, NOT_A_LINK);
  if (!isShell()) {
    window.open(url, "_blank", "noopener");
    return;
  }
  try {
    await openExternalCommand(url);
  } catch (e) {
    throw new OpenExternalError(url, errorText(e));
  }
}

/** The one notice of a link that was not opened, with the link to copy. */
export function reportLinkNotOpened(url: string, reason: string): string {
  const text = `Could not open the link — ${reason}`;
  toast(text, 8000, {
    important: true,
    action: { label: "Copy link", onClick: () => void navigator.clipboard?.writeText(url) },
  });
  return text;
}

/** Opens a link; a failure becomes one notice with the link to copy. */
export async function openExternalOrReport(url: string): Promise<boolean> {
  try {
    await openExternal(url);
    return true;
  } catch (e) {
    reportLinkNotOpened(url, e instanceof OpenExternalError ? e.reason : errorText(e));
    return false;
  }
}
