// WordprocessingML's small readers: a w: child, its w:val, and the on/off and
// whole-number attributes every part spells the same way.

import { attr, child, type XmlElement } from "../../../ooxml";

export const W = (el: XmlElement | undefined, name: string) => child(el, `w:${name}`);
export const wval = (el: XmlElement | undefined) => attr(el, "w:val");
export const onOff = (el: XmlElement | undefined): boolean => {
  if (!el) return false;
  const v = wval(el);
  return v === undefined || !["0", "false", "none", "off"].includes(v);
};
export const int = (v: string | undefined): number | undefined => {
  if (v === undefined) return undefined;
  const n = Number.parseInt(v, 10);
  return Number.isFinite(n) ? n : undefined;
};
