// The picture a look at the canvas hands the model, and the size it is scaled
// to. Both the tools and the capture that draws the picture use these.

export interface Capture {
  /** PNG bytes as a data URL, with the picture's size. */
  dataUrl: string;
  width: number;
  height: number;
  /** What the picture holds and what it leaves out, in words for the model. */
  coverage: string;
}

export const VISION_MAX_WIDTH = 768;
export const VISION_MAX_AREA = 1150000;

/** The size a picture is scaled to: at most 768 wide and 1,150,000 pixels, never enlarged. */
export function visionSize(width: number, height: number): { width: number; height: number } {
  let s = Math.min(1, VISION_MAX_WIDTH / width);
  if (width * s * height * s > VISION_MAX_AREA) s = Math.sqrt(VISION_MAX_AREA / (width * height));
  return { width: Math.max(1, Math.floor(width * s)), height: Math.max(1, Math.floor(height * s)) };
}
