// The text editor's own undo history. Steps follow typing the way editors
// group it: a run of typed characters (or of deletions) is one step while it
// stays in one place and the pauses in it are short; a line break, a paste, a
// cut or any other kind of change is a step of its own.

export interface TextState {
  text: string;
  /** Caret offset after the change. */
  caret: number;
}

/** How an edit came about, from the input event's inputType. */
export type EditKind = "insert" | "delete" | "other";

export function editKindOf(inputType: string | undefined): EditKind {
  if (inputType === "insertText" || inputType === "insertCompositionText" || inputType === "insertReplacementText") return "insert";
  if (inputType === "deleteContentBackward" || inputType === "deleteContentForward" || inputType === "deleteWordBackward" || inputType === "deleteWordForward") return "delete";
  return "other";
}

export const GROUP_PAUSE_MS = 500;
export const HISTORY_MAX = 200;

export class TextHistory {
  private done: TextState[] = [];
  private undone: TextState[] = [];
  private present: TextState;
  /** The open group: its kind and when it last grew. */
  private open: { kind: EditKind; at: number } | null = null;

  constructor(
    initial: TextState,
    private readonly now: () => number = () => Date.now(),
  ) {
    this.present = initial;
  }

  canUndo(): boolean {
    return this.done.length > 0;
  }
  canRedo(): boolean {
    return this.undone.length > 0;
  }

  /** The editor's text changed by the user to `next`. */
  record(next: TextState, kind: EditKind): void {
    if (next.text === this.present.text) {
      this.present = next;
      return;
    }
    const t = this.now();
    const prev = this.present;
    const grown = next.text.length - prev.text.length;
    const inPlace =
      kind === "insert"
        ? grown > 0 && next.caret === prev.caret + grown
        : kind === "delete"
          ? grown < 0 && (next.caret === prev.caret || next.caret === prev.caret + grown)
          : false;
    const extends_ = this.open !== null && this.open.kind === kind && kind !== "other" && inPlace && t - this.open.at <= GROUP_PAUSE_MS;
    if (!extends_) {
      this.done.push(prev);
      if (this.done.length > HISTORY_MAX) this.done.shift();
    }
    this.undone = [];
    this.present = next;
    // A typed line break ends its group: the next line starts a step of its own.
    const typedBreak = kind === "insert" && next.text.slice(prev.caret, next.caret).includes("\n");
    this.open = kind === "other" || typedBreak ? null : { kind, at: t };
  }

  undo(): TextState | null {
    const s = this.done.pop();
    if (!s) return null;
    this.undone.push(this.present);
    this.present = s;
    this.open = null;
    return s;
  }

  redo(): TextState | null {
    const s = this.undone.pop();
    if (!s) return null;
    this.done.push(this.present);
    this.present = s;
    this.open = null;
    return s;
  }

  /** The text was replaced from outside the editor: earlier steps no longer apply. */
  reset(state: TextState): void {
    this.done = [];
    this.undone = [];
    this.present = state;
    this.open = null;
  }
}
