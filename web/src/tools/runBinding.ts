// What a tool that lands the user on a page tells the run: the run now works
// on that page, so its later document tools aim at it and count it as read.

import type { DispatchRuntime } from "../agent/tools";
import { docRuntimeOf } from "../doc/tools/runtime";
import { generationOf } from "../store/workspaceStore";

export function bindRun(rt: DispatchRuntime, pageId: string): void {
  const doc = docRuntimeOf(rt).doc;
  doc?.rebind?.(pageId);
  doc?.noteRead(pageId, generationOf(pageId));
}
