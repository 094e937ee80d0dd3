// Bullets are written as lines: indentation gives the level and a leading
// marker is dropped. Each item remembers where its text starts in the block's
// content so that runs, which index the content, still land on it.

export interface BulletItem {
  text: string;
  level: number;
  /** Offset of `text` in the block's content. */
  offset: number;
}

export const MAX_BULLET_LEVEL = 8;

export function bulletItems(content: string): BulletItem[] {
  const out: BulletItem[] = [];
  // A backslash before a line break is part of the break.
  const re = /\\?\r?\n/g;
  let at = 0;
  const lines: { text: string; offset: number }[] = [];
  for (let m = re.exec(content); m; m = re.exec(content)) {
    lines.push({ text: content.slice(at, m.index), offset: at });
    at = m.index + m[0].length;
  }
  lines.push({ text: content.slice(at), offset: at });
  for (const { text, offset } of lines) {
    if (!text.trim()) continue;
    let i = 0;
    let spaces = 0;
    while (i < text.length && (text[i] === " " || text[i] === "\t")) {
      spaces += text[i] === "\t" ? 2 : 1;
      i++;
    }
    const marker = /^[-•*] */.exec(text.slice(i));
    if (marker) i += marker[0].length;
    out.push({ text: text.slice(i), level: Math.min(MAX_BULLET_LEVEL, Math.floor(spaces / 2)), offset: offset + i });
  }
  return out;
}
