// Names, titles and index lines of the long-term memory folder. MEMORY.md is
// the index: one line per other file, "- [Title](file.md) — hook".

export const MEMORY_INDEX = "MEMORY.md";

/** Why a memory file name is refused, or null when it is fine. */
export function memoryNameError(name: string): string | null {
  if (name.length < 1 || [...name].length > 128) return "memory name must be 1–128 chars";
  if (!name.endsWith(".md")) return "memory name must end with .md";
  const stem = name.slice(0, -3);
  if (stem === "") return "memory name has no stem";
  if (!/^[A-Za-z0-9_-]+$/.test(stem)) return "memory name may only contain letters, digits, dash, underscore";
  return null;
}

/** Agent memory keys are short slugs. */
export const isAgentMemoryKey = (key: string) => /^[A-Za-z0-9._-]{1,128}$/.test(key);

/** "project-x.md" reads "Project X"; a name with no words keeps itself. */
export function memoryTitle(file: string): string {
  const words = file
    .replace(/\.md$/, "")
    .split(/[-_\s]+/)
    .filter((w) => w !== "");
  if (words.length === 0) return file;
  return words.map((w) => w[0]!.toUpperCase() + w.slice(1)).join(" ");
}

const HOOK_MAX = 96;
const HOOK_KEEP = 93;

/** The one-line hook of a file's text: its first sentence of substance. */
export function memoryHook(content: string): string {
  const lines = content.split(/\r?\n/).map((l) => l.trim());
  let line = lines.find((l) => l !== "" && !l.startsWith("#"));
  if (line === undefined) line = (lines.find((l) => l !== "") ?? "").replace(/^#+/, "").trim();
  const end = /[.!?](?=\s|$)/.exec(line);
  if (end) line = line.slice(0, end.index + 1);
  const chars = [...line];
  if (chars.length > HOOK_MAX) line = chars.slice(0, HOOK_KEEP).join("") + "…";
  return line === "" ? "notes" : line;
}

export const indexLine = (file: string, content: string) => `- [${memoryTitle(file)}](${file}) — ${memoryHook(content)}`;

export const isIndexed = (index: string, file: string) => index.includes(`](${file})`);

/** The index without every line that links the file. */
export function unindex(index: string, file: string): string {
  return index
    .split("\n")
    .filter((l) => !l.includes(`](${file})`))
    .join("\n");
}

export function memoryPreview(content: string): string {
  const text = content.replace(/^[#\s]+/, "");
  const chars = [...text];
  return chars.length > 200 ? chars.slice(0, 200).join("") + "…" : text;
}

/** MEMORY.md first, then by name. */
export function sortMemoryNames<T extends { name: string }>(entries: T[]): T[] {
  return [...entries].sort((a, b) =>
    a.name === MEMORY_INDEX ? -1 : b.name === MEMORY_INDEX ? 1 : a.name < b.name ? -1 : a.name > b.name ? 1 : 0,
  );
}
