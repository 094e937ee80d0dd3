// How artifact embeds become pictures in a PDF. The artifacts feature fills
// this slot at start-up; without it an embed prints as its title.

/** Answers the embed's picture as a data URL, or null when it could not be drawn. */
export type EmbedCapture = (packRef: string) => Promise<string | null>;

let slot: EmbedCapture | undefined;

export function setExportCapture(c: EmbedCapture | undefined): void {
  slot = c;
}

export const exportCapture = (): EmbedCapture | undefined => slot;
