// The report last shown on screen (the Summary view of a narrated answer),
// kept for this session so the agent's export tool can write it out.

let shown: { title: string; text: string } | null = null;

/** A report went on screen; it replaces the one before. */
export function noteReportShown(text: string, title = "Summary"): void {
  shown = text.trim() ? { title, text } : shown;
}

export const lastReportShown = (): { title: string; text: string } | null => shown;
