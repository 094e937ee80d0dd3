// Files attached from the bar. Size is checked before a byte is read.

export const ATTACH_MAX_BYTES = 100 * 1024 * 1024;
export const tooBigText = (name: string) => `“${name}” is larger than 100 MiB — not attached.`;
export const attachFailedText = (error: string) => `Couldn't attach the file — ${error}`;

export interface Attached {
  name: string;
  size: number;
  text: string | null;
}

const attached = new Map<string, Attached>();

export type AttachResult = { ok: true; mention: string } | { ok: false; error: string };

/** Reads a dropped or picked file; answers the mention to add to the bar. */
export async function attachFile(file: { name: string; size: number; text(): Promise<string> }): Promise<AttachResult> {
  if (file.size > ATTACH_MAX_BYTES) return { ok: false, error: tooBigText(file.name) };
  try {
    const text = await file.text();
    attached.set(file.name, { name: file.name, size: file.size, text });
    return { ok: true, mention: `@${file.name.replace(/\s+/g, "_")} ` };
  } catch (e) {
    return { ok: false, error: attachFailedText(e instanceof Error ? e.message : String(e)) };
  }
}

export const attachedFiles = (): Attached[] => [...attached.values()];
