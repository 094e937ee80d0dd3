// The artifact pages shown in artifact overlays, in the order they opened:
// the topmost is what an agent's "this artifact" means when its run is bound
// to none.

const shown: { pageId: string }[] = [];

/** An overlay began showing the page; the answer ends that. */
export function overlayShowing(pageId: string): () => void {
  const entry = { pageId };
  shown.push(entry);
  return () => {
    const k = shown.indexOf(entry);
    if (k >= 0) shown.splice(k, 1);
  };
}

export const topmostOverlayPage = (): string | null => shown.at(-1)?.pageId ?? null;
