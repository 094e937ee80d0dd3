// A React root on a fresh element of the document for each test of a describe
// block: made before each test, unmounted and removed after it.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach } from "vitest";

export function mountEachTest(): { host: HTMLElement; root: Root } {
  const m = {} as { host: HTMLElement; root: Root };
  beforeEach(() => {
    m.host = document.createElement("div");
    document.body.append(m.host);
    m.root = createRoot(m.host);
  });
  afterEach(() => {
    act(() => m.root.unmount());
    m.host.remove();
  });
  return m;
}
