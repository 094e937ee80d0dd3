// What the bar remembers across sessions: recent prompts and auto mode.

import { KEYS } from "../core/storage/registry";
import { localGetJson, localSet } from "../core/storage/local";
import { create } from "zustand";

export const RECENT_PROMPTS_CAP = 20;

export interface RecentPrompt {
  text: string;
  ts: number;
  count: number;
}

const SENSITIVE_WORDS = /\b(password|passwd|secret|token|api key|bearer)\b/i;
const OPAQUE_RUN = /[A-Za-z0-9_-]{40,}/;

/** A prompt that may carry a secret: never stored, and redacted in traces. */
export const promptLooksSensitive = (text: string): boolean => SENSITIVE_WORDS.test(text) || OPAQUE_RUN.test(text);

function readRecent(): RecentPrompt[] {
  const v = localGetJson<unknown>(KEYS.recentPrompts, []);
  if (!Array.isArray(v)) return [];
  return v.filter((e): e is RecentPrompt => !!e && typeof e.text === "string" && typeof e.ts === "number" && typeof e.count === "number");
}

export function recentPrompts(): RecentPrompt[] {
  return readRecent();
}

/** Remembers a submitted prompt: newest first, a repeat moves up with its count raised. */
export function rememberPrompt(raw: string, now = Date.now()): void {
  const text = raw.trim();
  if (Array.from(text).length < 2 || promptLooksSensitive(text)) return;
  const list = readRecent();
  const had = list.find((e) => e.text === text);
  const next = [{ text, ts: now, count: (had?.count ?? 0) + 1 }, ...list.filter((e) => e.text !== text)].slice(0, RECENT_PROMPTS_CAP);
  localSet(KEYS.recentPrompts, JSON.stringify(next));
}

interface AutoMode {
  enabled: boolean;
}

function readAuto(): boolean {
  const v = localGetJson<unknown>(KEYS.autoMode, { enabled: false });
  return !!v && typeof v === "object" && (v as AutoMode).enabled === true;
}

export const useAutoMode = create<AutoMode>(() => ({ enabled: readAuto() }));

export function setAutoMode(enabled: boolean): void {
  useAutoMode.setState({ enabled });
  localSet(KEYS.autoMode, JSON.stringify({ enabled }));
}

export const autoModeEnabled = (): boolean => useAutoMode.getState().enabled;
