// The messages a sanitised frame may send, and what the page makes of them.

export type FrameFailure = "timeout" | "script" | "policy";

export interface FrameMessage {
  kind: "height" | "link" | "error" | "policy";
  height?: number;
  url?: string;
}

/** The shape of a frame message; anything else is ignored. */
export function readFrameMessage(data: unknown): FrameMessage | null {
  if (!data || typeof data !== "object") return null;
  const d = data as Record<string, unknown>;
  if (d.halmEmail !== 1) return null;
  if (d.kind === "height" && typeof d.height === "number" && Number.isFinite(d.height)) return { kind: "height", height: d.height };
  if (d.kind === "link" && typeof d.url === "string") return { kind: "link", url: d.url };
  if (d.kind === "error" || d.kind === "policy") return { kind: d.kind };
  return null;
}

/** The frame's height for a reported one: +4, at most 10,000, at least 100. */
export const frameHeight = (reported: number) => Math.max(100, Math.min(10_000, Math.round(reported) + 4));

