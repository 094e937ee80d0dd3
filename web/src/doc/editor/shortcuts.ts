// Keys the editor shares with the shell. While focus is in the editor its own
// binding wins (it handles the key and prevents the default, which the
// shell's handler respects); elsewhere the shell's binding runs.

export interface SharedKey { keys: string; editor: string; shell: string; editorWhen: string }

export const SHARED_KEYS: SharedKey[] = [
  { keys: "Ctrl+,", editor: "Subscript", shell: "Settings", editorWhen: "focus in the document" },
  { keys: "Ctrl+K", editor: "Inline rewrite", shell: "Command palette", editorWhen: "focus in the document with text selected" },
];

export type KeyOwner = "editor" | "shell";

/** Who handles a shared key: the editor only with focus in it (and Ctrl+K only over a non-blank selection). */
export function sharedKeyOwner(keys: string, at: { editorFocused: boolean; selectionText: string }): KeyOwner {
  if (!at.editorFocused) return "shell";
  if (keys === "Ctrl+K") return at.selectionText.trim() ? "editor" : "shell";
  return SHARED_KEYS.some((k) => k.keys === keys) ? "editor" : "shell";
}
