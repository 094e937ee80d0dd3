// A slot of the header that another part of the program may fill; until it
// does, the header shows the fallback (or nothing).

import type { ComponentType } from "react";
import { useSeams, type HeaderSlot } from "./seams";

export function Slot({ name, fallback }: { name: HeaderSlot; fallback?: ComponentType }) {
  const C = useSeams((s) => s.slots[name]) ?? fallback;
  return C ? <C /> : null;
}
