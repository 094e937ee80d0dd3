// The colour tags and spaces a user puts on files, keyed by path.

import { createPersistedStore } from "../core/storage/persisted";
import { testSeams } from "../core/testSeams";

export const LABEL_COLORS = ["red", "orange", "yellow", "green", "blue", "purple", "gray"] as const;
export type LabelColor = (typeof LABEL_COLORS)[number];
export const BUILTIN_SPACES: ReadonlyArray<{ id: string; label: string }> = [
  { id: "work", label: "Work" },
  { id: "personal", label: "Personal" },
];

export interface FileLabel {
  color?: LabelColor;
  space?: string;
}

interface LabelState {
  labels: Record<string, FileLabel>;
  customSpaces: string[];
}

export const useFileLabels = createPersistedStore<LabelState>({
  name: "halm-file-labels",
  version: 1,
  defaults: { labels: {}, customSpaces: [] },
});

export const isLabelColor = (c: string): c is LabelColor => (LABEL_COLORS as readonly string[]).includes(c);
/** A space name as its id: lower case, blanks as "-". */
export const spaceId = (name: string) => name.trim().toLowerCase().replace(/\s+/g, "-");

/** Sets (or, with null, clears) a file's colour and/or space; undefined leaves that part as it is. */
export function setFileLabel(path: string, change: { color?: LabelColor | null; space?: string | null }): void {
  useFileLabels.setState((s) => {
    const now: FileLabel = { ...s.labels[path] };
    if (change.color !== undefined) {
      if (change.color === null) delete now.color;
      else now.color = change.color;
    }
    let customSpaces = s.customSpaces;
    if (change.space !== undefined) {
      if (change.space === null) delete now.space;
      else {
        const id = spaceId(change.space);
        now.space = id;
        if (!BUILTIN_SPACES.some((b) => b.id === id) && !customSpaces.includes(id)) customSpaces = [...customSpaces, id];
      }
    }
    const labels = { ...s.labels };
    if (now.color === undefined && now.space === undefined) delete labels[path];
    else labels[path] = now;
    return { labels, customSpaces };
  });
}

const fileLabel = (path: string): FileLabel | undefined => useFileLabels.getState().labels[path];

// What tests take from here; they import it from ./labels.test-support.
declare global {
  interface HalmTestSeams {
    "files/labels": { fileLabel: typeof fileLabel };
  }
}
testSeams("files/labels", { fileLabel });
