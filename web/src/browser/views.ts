// The tab views follow the canvas state: a view is made once per web tab,
// shown only while its tab is active and nothing covers the canvas, kept at
// the canvas body's bounds, sent on when its tab's address changes, and
// destroyed with its tab. Every navigation starts a load watchdog; a view the
// shell reports missing is forgotten and made again on the next change.

import type { Rect } from "./bounds";
import { TEXT, type BrowserState, type BrowserTab } from "./model";

export const LOAD_WATCHDOG_MS = 15_000;
/** Views of a deleted page go one at a time, so the shell is not flooded. */
export const DESTROY_STAGGER_MS = 80;

export interface ViewCommands {
  create(tabId: string, url: string, b: Rect): Promise<unknown>;
  setBounds(tabId: string, b: Rect): Promise<unknown>;
  setVisible(tabId: string, visible: boolean): Promise<unknown>;
  destroy(tabId: string): Promise<unknown>;
  navigate(tabId: string, url: string): Promise<unknown>;
}

export interface SyncInput {
  state: BrowserState;
  bounds: Rect;
  /** An overlay or dialog is open, or reader mode shows an article. */
  covered: boolean;
  /** The Offline posture: no view is made, those open are destroyed. */
  offline: boolean;
}

interface Known {
  url: string;
  visible: boolean | null;
  bounds: string;
}

export class TabViews {
  private known = new Map<string, Known>();
  private watchdogs = new Map<string, ReturnType<typeof setTimeout>>();
  private last: SyncInput | null = null;

  constructor(
    private cmd: ViewCommands,
    /** Sets (or clears, with undefined) the tab's load error. */
    private onLoadError: (tabId: string, url: string, error: string | undefined) => void,
    private log: (msg: string) => void = (m) => console.warn(`[browser] ${m}`),
  ) {}

  has(tabId: string): boolean {
    return this.known.has(tabId);
  }

  sync(input: SyncInput): void {
    this.last = input;
    const web = input.offline ? [] : input.state.tabs.filter((t) => t.engine === "native");
    const keep = new Set(web.map((t) => t.id));
    for (const id of [...this.known.keys()]) if (!keep.has(id)) this.drop(id);
    const bounds = JSON.stringify(input.bounds);
    for (const t of web) {
      const visible = t.id === input.state.activeTabId && !input.covered && !t.loadError;
      const k = this.known.get(t.id);
      if (!k) {
        this.known.set(t.id, { url: t.url, visible: true, bounds });
        this.arm(t);
        this.call(t.id, this.cmd.create(t.id, t.url, input.bounds));
        if (!visible) this.setVisible(t.id, false);
        continue;
      }
      if (k.url !== t.url) {
        k.url = t.url;
        this.arm(t);
        this.call(t.id, this.cmd.navigate(t.id, t.url));
      }
      if (k.bounds !== bounds) {
        k.bounds = bounds;
        this.call(t.id, this.cmd.setBounds(t.id, input.bounds));
      }
      if (k.visible !== visible) this.setVisible(t.id, visible);
    }
  }

  /** A "browser:navigated" of this tab: the load came through. */
  loaded(tabId: string, url: string): void {
    this.disarm(tabId);
    const k = this.known.get(tabId);
    // The view went on by itself (a link): its address is the tab's now, nothing to send.
    if (k) k.url = url;
  }

  /** Starts the watchdog again (Retry). */
  retry(tab: BrowserTab): void {
    const k = this.known.get(tab.id);
    if (!k) return;
    this.arm(tab);
    this.call(tab.id, this.cmd.navigate(tab.id, tab.url));
  }

  /** Every view goes; on a deleted page they go 80 ms apart. */
  destroyAll(staggered = false): void {
    const ids = [...this.known.keys()];
    ids.forEach((id, i) => {
      if (staggered && i > 0) {
        this.forget(id);
        setTimeout(() => void this.cmd.destroy(id).catch(() => {}), i * DESTROY_STAGGER_MS);
      } else {
        this.drop(id);
      }
    });
  }

  private setVisible(id: string, visible: boolean): void {
    const k = this.known.get(id);
    if (k) k.visible = visible;
    this.call(id, this.cmd.setVisible(id, visible));
  }

  private drop(id: string): void {
    this.forget(id);
    void this.cmd.destroy(id).catch((e) => this.log(`destroy ${id}: ${String(e)}`));
  }

  private forget(id: string): void {
    this.known.delete(id);
    this.disarm(id);
  }

  private arm(t: BrowserTab): void {
    this.disarm(t.id);
    const url = t.url;
    this.watchdogs.set(
      t.id,
      setTimeout(() => {
        this.watchdogs.delete(t.id);
        const k = this.known.get(t.id);
        if (k && k.url === url) this.onLoadError(t.id, url, TEXT.couldntLoad(url));
      }, LOAD_WATCHDOG_MS),
    );
  }

  private disarm(id: string): void {
    const w = this.watchdogs.get(id);
    if (w !== undefined) clearTimeout(w);
    this.watchdogs.delete(id);
  }

  private call(id: string, p: Promise<unknown>): void {
    p.catch((e) => {
      const msg = String((e as Error)?.message ?? e);
      this.log(`tab ${id}: ${msg}`);
      if (msg.includes("no browser view for tab")) {
        // Made again at the next change of the state.
        this.forget(id);
        if (this.last) queueMicrotask(() => this.last && this.sync(this.last));
      }
    });
  }
}
