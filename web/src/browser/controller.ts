// The mounted browser canvas, as the rest of the page reaches it: the test
// bridge, the prompt bar's navigation, the app actions and the tool actions
// speak to whichever canvas shows now (none when it is not on screen).

import type { BrowserState } from "./model";

export interface BrowserController {
  state(): BrowserState;
  setState(s: BrowserState): void;
  /** Goes to what was typed in the active tab (or a new one); the error text when refused. */
  open(typed: string, newTab: boolean): string | null;
  select(tabId: string): boolean;
  summarise(): void;
  openPanel(opts: { focus?: "qa"; autoRun?: "tldr" | "qa"; question?: string }): void;
  /** The page's selection as the assistant may see it ("" for a private tab). */
  selection(): string;
  /** The panel's state for the test snapshot, or null when closed. */
  panel(): Record<string, unknown> | null;
}

let current: BrowserController | null = null;

export function setBrowserController(c: BrowserController | null): void {
  current = c;
}

export const browserController = (): BrowserController | null => current;
