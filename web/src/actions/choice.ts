// The numbered choice overlay: a short list the user picks from by number or
// name, by voice or typing. While it is open, prompts are offered to `pick`
// before they are routed.

import { create } from "zustand";

export interface ChoiceItem {
  n: number;
  label: string;
  hint?: string;
  run(): void;
}

export interface ChoiceState {
  open: boolean;
  title: string;
  items: ChoiceItem[];
  ephemeral: boolean;
}

let ttlTimer: ReturnType<typeof setTimeout> | null = null;

export const useChoiceOverlay = create<ChoiceState>()(() => ({ open: false, title: "", items: [], ephemeral: false }));

export function showChoices(title: string, items: Array<Omit<ChoiceItem, "n">>, opts: { ttlMs?: number } = {}): void {
  if (ttlTimer) clearTimeout(ttlTimer);
  ttlTimer = null;
  useChoiceOverlay.setState({
    open: true,
    title,
    items: items.map((it, i) => ({ ...it, n: i + 1 })),
    ephemeral: opts.ttlMs !== undefined,
  });
  if (opts.ttlMs !== undefined) ttlTimer = setTimeout(dismissChoices, opts.ttlMs);
}

export function dismissChoices(): void {
  if (ttlTimer) clearTimeout(ttlTimer);
  ttlTimer = null;
  useChoiceOverlay.setState({ open: false, title: "", items: [], ephemeral: false });
}

const CANCEL = /^(?:0|zero|esc|escape|cancel|dismiss|close|never mind)[.!?,]*$/;
const LEAD = /^(?:select|choose|pick|click|run|do)\s+/;
const DIGITS: Record<string, string> = {
  one: "1",
  two: "2",
  three: "3",
  four: "4",
  five: "5",
  six: "6",
  seven: "7",
  eight: "8",
  nine: "9",
};

/** Offers a prompt to the open overlay; answers whether it was handled. */
export function pickChoice(text: string): boolean {
  const s = useChoiceOverlay.getState();
  if (!s.open) return false;
  let t = text.trim().toLowerCase();
  if (CANCEL.test(t)) {
    dismissChoices();
    return true;
  }
  t = t.replace(LEAD, "").replace(/[.!?]+$/, "").trim();
  const spelled = t.replace(/\b(one|two|three|four|five|six|seven|eight|nine)\b/g, (w) => DIGITS[w]!);
  const num = /^(?:number\s+|no\.\s*)?(\d{1,2})$/.exec(spelled);
  let item: ChoiceItem | undefined;
  if (num) item = s.items.find((i) => i.n === Number(num[1]));
  else if (t !== "") {
    const starts = s.items.filter((i) => i.label.toLowerCase().startsWith(t));
    item = starts.length === 1 ? starts[0] : s.items.find((i) => i.label.toLowerCase() === t);
  }
  if (!item) return false;
  dismissChoices();
  item.run();
  return true;
}
