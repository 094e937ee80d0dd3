// Tooltips of the page. The web view's own tooltip for a `title` stays on
// screen after the element under it has moved away (a click that changes the
// layout, a scroll), so the page shows titles itself: the attribute is lifted
// while the pointer rests on its element and put back when the tip hides. A
// tip hides on any click, key, wheel, scroll or resize, and as soon as its
// element moves or leaves the page.

export const TIP_DELAY_MS = 500;

interface Shown {
  el: HTMLElement;
  text: string;
  rect: DOMRect;
}

export function installTooltips(doc: Document = document): () => void {
  const win = doc.defaultView ?? window;
  const tip = doc.createElement("div");
  tip.className = "tooltip";
  tip.setAttribute("role", "tooltip");
  tip.hidden = true;
  doc.body.append(tip);

  let pending: { el: HTMLElement; text: string; timer: ReturnType<typeof setTimeout> } | null = null;
  let shown: Shown | null = null;
  let watch: ReturnType<typeof setInterval> | null = null;

  const restore = (el: HTMLElement, text: string) => {
    if (!el.hasAttribute("title")) el.setAttribute("title", text);
  };
  const hide = () => {
    if (pending) {
      clearTimeout(pending.timer);
      restore(pending.el, pending.text);
      pending = null;
    }
    if (shown) {
      restore(shown.el, shown.text);
      shown = null;
    }
    if (watch) {
      clearInterval(watch);
      watch = null;
    }
    tip.hidden = true;
  };
  const moved = (a: DOMRect, b: DOMRect) => Math.abs(a.left - b.left) > 1 || Math.abs(a.top - b.top) > 1 || Math.abs(a.width - b.width) > 1 || Math.abs(a.height - b.height) > 1;

  const show = (el: HTMLElement, text: string) => {
    pending = null;
    if (!el.isConnected) return restore(el, text);
    const rect = el.getBoundingClientRect();
    shown = { el, text, rect };
    tip.textContent = text;
    tip.hidden = false;
    const below = rect.bottom + 6;
    const top = below + tip.offsetHeight > win.innerHeight ? Math.max(0, rect.top - 6 - tip.offsetHeight) : below;
    const left = Math.min(Math.max(4, rect.left + rect.width / 2 - tip.offsetWidth / 2), Math.max(4, win.innerWidth - tip.offsetWidth - 4));
    tip.style.top = `${top}px`;
    tip.style.left = `${left}px`;
    // The layout can change under a resting pointer (a store update, a chunk that loaded).
    watch = setInterval(() => {
      if (!shown) return;
      if (!shown.el.isConnected || moved(shown.rect, shown.el.getBoundingClientRect())) hide();
    }, 150);
  };

  const over = (e: Event) => {
    // Within the element whose title is lifted, the pointer is still on it.
    const anchor = shown?.el ?? pending?.el;
    if (anchor && e.target instanceof Node && anchor.contains(e.target)) return;
    const el = (e.target as Element | null)?.closest?.("[title]") as HTMLElement | null;
    if (!el || el === shown?.el || el === pending?.el) return;
    const text = el.getAttribute("title") ?? "";
    hide();
    if (!text.trim()) return;
    el.removeAttribute("title");
    if (!el.hasAttribute("aria-label") && !el.textContent?.trim()) el.setAttribute("aria-label", text);
    pending = { el, text, timer: setTimeout(() => show(el, text), TIP_DELAY_MS) };
  };
  const out = (e: Event) => {
    const me = e as MouseEvent;
    const anchor = shown?.el ?? pending?.el;
    if (anchor && !(me.relatedTarget instanceof Node && anchor.contains(me.relatedTarget))) hide();
  };

  const hiders: Array<[EventTarget, string]> = [
    [doc, "mousedown"],
    [doc, "keydown"],
    [doc, "wheel"],
    [doc, "scroll"],
    [win, "resize"],
    [win, "blur"],
  ];
  doc.addEventListener("mouseover", over);
  doc.addEventListener("mouseout", out);
  for (const [t, name] of hiders) t.addEventListener(name, hide, true);
  return () => {
    hide();
    doc.removeEventListener("mouseover", over);
    doc.removeEventListener("mouseout", out);
    for (const [t, name] of hiders) t.removeEventListener(name, hide, true);
    tip.remove();
  };
}
