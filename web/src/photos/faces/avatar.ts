// A person's avatar: their cover face cut from its photo, the face box
// widened by 40 % of its width on every side, drawn in a square.

import type { Face } from "./cluster";

export const AVATAR_MARGIN = 0.4;

/** Where the photo sits inside a square avatar, in percent of the avatar's side. */
export function avatarCrop(f: Pick<Face, "box" | "imgW" | "imgH">): { left: number; top: number; width: number } {
  const { x, y, width: w, height: h } = f.box;
  const cropW = w * (1 + 2 * AVATAR_MARGIN);
  const cropH = h + 2 * AVATAR_MARGIN * w;
  // The longer side of the widened box fills the square; the face stays in the middle.
  const side = Math.max(cropW, cropH, 1);
  const cx = x + w / 2;
  const cy = y + h / 2;
  return { left: (-(cx - side / 2) / side) * 100, top: (-(cy - side / 2) / side) * 100, width: (f.imgW / side) * 100 };
}
