// The browser canvas's tab views and its page fetch.

import { invoke } from "../core/shell";

export interface ViewBounds {
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface TabExtract {
  url: string;
  title: string;
  text: string;
  selection: string;
}
export interface FetchedPage {
  url: string;
  finalUrl: string;
  status: number;
  contentType: string;
  body: string;
  truncated: boolean;
}

export const browserCreateWebview = (tabId: string, url: string, b: ViewBounds) => invoke<null>("browser_create_webview", { tabId, url, ...b });
export const browserSetBounds = (tabId: string, b: ViewBounds) => invoke<null>("browser_set_bounds", { tabId, ...b });
export const browserSetVisible = (tabId: string, visible: boolean) => invoke<null>("browser_set_visible", { tabId, visible });
export const browserDestroy = (tabId: string) => invoke<null>("browser_destroy", { tabId });
export const browserBack = (tabId: string) => invoke<null>("browser_back", { tabId });
export const browserForward = (tabId: string) => invoke<null>("browser_forward", { tabId });
export const browserReload = (tabId: string) => invoke<null>("browser_reload", { tabId });
export const browserNavigateHeaded = (tabId: string, url: string) => invoke<null>("agent_tools_browser_navigate_headed", { tabId, url });
export const browserExtractContent = (tabId: string) => invoke<TabExtract>("browser_extract_content", { tabId });
export const browserFetchUrl = (url: string, maxBytes?: number) => invoke<FetchedPage>("browser_fetch_url", { url, ...(maxBytes ? { maxBytes } : {}) });
/** The same fetch with the body as Base64, for bytes the page embeds; past `maxBytes` the answer is `truncated`. */
export const browserFetchBytes = (url: string, maxBytes: number) => invoke<FetchedPage>("browser_fetch_url", { url, maxBytes, responseB64: true });

export const BROWSER_NAVIGATED = "browser:navigated";
export const BROWSER_PAGE_ERROR = "browser:page-error";
export const BROWSER_SELECTION = "browser:selection";
