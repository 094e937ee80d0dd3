// The one reader of colours written into a deck: by the editor, by model
// answers and by importers. Only hex, rgb()/rgba() and a fixed list of colour
// words pass, so a stored colour can never carry anything else into a style.

const WORDS: Readonly<Record<string, string>> = {
  red: "#ef4444",
  orange: "#f97316",
  amber: "#f59e0b",
  yellow: "#facc15",
  gold: "#eab308",
  lime: "#84cc16",
  green: "#22c55e",
  emerald: "#10b981",
  teal: "#14b8a6",
  cyan: "#06b6d4",
  sky: "#0ea5e9",
  blue: "#3b82f6",
  indigo: "#6366f1",
  violet: "#8b5cf6",
  purple: "#a855f7",
  fuchsia: "#d946ef",
  magenta: "#d946ef",
  pink: "#ec4899",
  rose: "#f43f5e",
  brown: "#92400e",
  black: "#000000",
  white: "#ffffff",
  grey: "#9ca3af",
  gray: "#9ca3af",
  silver: "#cbd5e1",
  slate: "#64748b",
  navy: "#1e3a8a",
  maroon: "#7f1d1d",
};

/** How far a modifier moves the colour toward white (positive) or black (negative). */
const MODIFIERS: Readonly<Record<string, number>> = {
  light: 0.4,
  lighter: 0.4,
  pale: 0.4,
  bright: 0.2,
  dark: -0.3,
  darker: -0.3,
  deep: -0.3,
};

const hex2 = (n: number) => Math.round(Math.max(0, Math.min(255, n))).toString(16).padStart(2, "0");

export function rgbOfHex(hex: string): [number, number, number] | null {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(hex.trim());
  if (!m) return null;
  let h = m[1]!;
  if (h.length === 3) h = h.replace(/./g, (c) => c + c);
  return [parseInt(h.slice(0, 2), 16), parseInt(h.slice(2, 4), 16), parseInt(h.slice(4, 6), 16)];
}

export const hexOfRgb = (r: number, g: number, b: number): string => `#${hex2(r)}${hex2(g)}${hex2(b)}`;

function mix(hex: string, amount: number): string {
  const [r, g, b] = rgbOfHex(hex)!;
  const to = amount > 0 ? 255 : 0;
  const t = Math.abs(amount);
  return hexOfRgb(r + (to - r) * t, g + (to - g) * t, b + (to - b) * t);
}

const CHANNEL = /^\s*(\d{1,3}(?:\.\d+)?)\s*$/;
const ALPHA = /^\s*(0|1|0?\.\d+|1\.0+)\s*$/;

/**
 * A colour as stored: "#rrggbb" for hex and words, "rgb(r, g, b)" or
 * "rgba(r, g, b, a)" for the functional forms; null for anything else.
 */
export function readColour(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const text = value.trim().toLowerCase();
  if (!text || text.length > 64) return null;
  const hex = rgbOfHex(text);
  if (hex) return hexOfRgb(...hex);
  const fn = /^(rgba?)\(([^()]*)\)$/.exec(text);
  if (fn) {
    const parts = fn[2]!.split(",");
    const alpha = fn[1] === "rgba";
    if (parts.length !== (alpha ? 4 : 3)) return null;
    const ch = parts.slice(0, 3).map((p) => CHANNEL.exec(p));
    if (ch.some((m) => !m || Number(m[1]) > 255)) return null;
    const [r, g, b] = ch.map((m) => Math.round(Number(m![1])));
    if (!alpha) return `rgb(${r}, ${g}, ${b})`;
    const a = ALPHA.exec(parts[3]!);
    if (!a) return null;
    return `rgba(${r}, ${g}, ${b}, ${Number(a[1])})`;
  }
  const words = text.split(/\s+/);
  if (words.length === 1 && WORDS[words[0]!]) return WORDS[words[0]!]!;
  if (words.length === 2 && MODIFIERS[words[0]!] !== undefined && WORDS[words[1]!]) return mix(WORDS[words[1]!]!, MODIFIERS[words[0]!]!);
  return null;
}

export const notAColour = (v: unknown): string => `“${String(v)}” is not a colour — use a name like red, a hex like #ff0000, or rgb(255, 0, 0)`;
