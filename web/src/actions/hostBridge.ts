// The application shell's callbacks, installed once by the shell and called by
// name from the app-wide actions. A callback that is not installed is a no-op
// that says so, never a throw into the router.

import { testSeams } from "../core/testSeams";
export interface FrameInfo {
  title: string;
  canvasType: string;
  pageId: string | null;
}
export interface PageInfo {
  id: string;
  title: string;
  canvasType: string;
}
export interface WorkspaceInfo {
  id: string;
  title: string;
}

export interface RunInfo {
  runId: string;
  prompt: string;
  status: string;
  startedAt: number;
  running: boolean;
}

/** One entry of a canvas's menus: its own run, or options chosen in a second overlay. */
export interface MenuEntry {
  id: string;
  label: string;
  run?: () => void;
  options?: Array<{ id: string; label: string; run: () => void }>;
  requiresSelection?: boolean;
}

/** What the canvas on screen offers to click, gathered by the shell. */
export interface ClickSources {
  tools: MenuEntry[];
  aiTools: MenuEntry[];
  builtInAgents: MenuEntry[];
  agents: MenuEntry[];
  /** The rails' apps with the phrase that opens each. */
  apps: Array<{ id: string; label: string; say: string }>;
}

export interface HostBridge {
  switchToCanvas(type: string): unknown;
  showAppList(): unknown;
  openConfigEditor(): unknown;
  activateTool(toolId: string, options?: unknown): unknown;
  createPack(title: string, type: string, initialText?: string | null): unknown;
  renamePack(title: string): unknown;
  deletePack(pageId: string): boolean;
  duplicatePack(): unknown;
  navigateTo(pageId: string): unknown;
  openWorkspace(id: string): unknown;
  createWorkspace(title?: string): unknown;
  renameWorkspace(title: string): unknown;
  deleteWorkspace(id: string): unknown;
  archiveWorkspace(id: string): unknown;
  restoreWorkspace(id: string): unknown;
  listArchived(): Promise<Array<WorkspaceInfo & { archivedAt: number }>>;
  submitAgent(prompt: string): unknown;
  openComposeOverlay(fields: unknown): unknown;
  generateIndex(): unknown;
  /** Moves a page one place up (-1) or down (+1) in the workspace's order. */
  reorderPack(pageId: string, delta: -1 | 1): boolean;
  /** Stores a workspace's description. */
  describeWorkspace(id: string, description: string): unknown;
  /** The prompts waiting in the prompt bar's queue, oldest first. */
  queuedPrompts(): string[];
  /** Drops the waiting prompts (the running one stays); answers how many went. */
  dropQueuedPrompts(): number;
  /** Opens the settings page at a section ("integrations", "map", …). */
  openSettings(section?: string): unknown;
  /** The text of the page on screen, for actions that carry it elsewhere. */
  pageText(): string;
  /** Recent runs of the agent, newest first; `running` while one is in flight. */
  recentRuns(): RunInfo[];
  /** Shows or hides the activity tray; with a run id, opens that run's conversation. */
  showActivity(open: boolean, runId?: string): unknown;
  /** The menus and rails of a canvas type, for clicking by name. */
  clickSources(canvasType: string): ClickSources;
  /** A deep copy of a workspace with its documents and files: the copy's title, or why not. */
  duplicateWorkspace(id: string): Promise<{ ok: true; title: string } | { ok: false; reason: string }>;
  /** Pages of the other workspaces, by id and title, for naming a page that is not open. */
  pagesElsewhere(): Promise<Array<PageInfo & { wsId: string }>>;
  /** Moves a page with its comments, tags and files to another workspace: the page's title there, or why not. */
  movePage(fromWsId: string, pageId: string, toWsId: string): Promise<{ ok: true } | { ok: false; reason: string }>;
  /** Opens a morphview query on the overlay stack. */
  openMorphview(query: unknown): unknown;
  navBack(): unknown;
  undo(): unknown;
  redo(): unknown;
  escape(): unknown;
  /** Files a problem report with the note: its number, or null when it was not filed. */
  reportBug(note?: string): Promise<number | null>;
  /** Where the user is: the page on screen and its canvas. */
  currentFrame(): FrameInfo;
  /** The open workspace's pages in order, the home page left out. */
  pages(): PageInfo[];
  workspaces(): WorkspaceInfo[];
  currentWorkspace(): WorkspaceInfo | null;
}

type Name = keyof HostBridge;
let bridge: Partial<HostBridge> = {};

/** The shell installs its callbacks; later calls add to or replace earlier ones. */
export function setHostBridge(b: Partial<HostBridge>): void {
  bridge = { ...bridge, ...b };
}

/** Calls a callback by name; an uninstalled one logs and answers false. */
export function callHost<N extends Name>(name: N, ...args: Parameters<HostBridge[N]>): ReturnType<HostBridge[N]> | false {
  const f = bridge[name] as ((...a: unknown[]) => ReturnType<HostBridge[N]>) | undefined;
  if (typeof f !== "function") {
    console.warn(`hostBridge: "${name}" not wired — handler will no-op`);
    return false;
  }
  return f(...args);
}

const _resetHostBridgeForTests = () => void (bridge = {});

// What tests may reset or replace here; they take it from ./hostBridge.test-support.
declare global {
  interface HalmTestSeams {
    "actions/hostBridge": { _resetHostBridgeForTests: typeof _resetHostBridgeForTests };
  }
}
testSeams("actions/hostBridge", { _resetHostBridgeForTests });
