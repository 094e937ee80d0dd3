// How artifact embeds and videos are drawn in documents. An embed shows the
// live artifact in a sealed frame laid out 800 pixels wide and scaled to the
// embed's width; a video plays from a player URL built from a checked id, or
// from a file in a <video> element.

import type { NodeViewRenderer } from "@tiptap/core";

import { renamePack, useWorkspaceStore } from "../../store/workspaceStore";
import { isIframeDiagnostic, renderRegistry, renderSealed } from "../render";
import { mountSealedFrame, sourceInsideFrame } from "../sealedFrame";
import { isArtifactContent, isPreFence, type ArtifactContent } from "./content";
import { mediaUrls } from "../media";
import { keepArtifactPack, parkedArtifact, restoreParked } from "./keep";
import { VIDEO_ALLOW, VIDEO_PLACEHOLDER, videoPlan } from "./video";
import "./artifacts.css";

const VIRTUAL_WIDTH = 800;
const MIN_H = 420;
const MAX_H = 1600;

export interface EmbedViewOptions {
  notify: (msg: string) => void;
  /** Default: whether the editor is editable. */
  editable?: () => boolean;
  openPage?: (id: string) => void;
}

/** A sealed artifact frame inside `host`, filing its reporter's messages; answers a stop function. */
export function mountArtifact(host: HTMLElement, artifactId: string, content: ArtifactContent, onHeight: (px: number) => void): () => void {
  const frame = document.createElement("iframe");
  frame.setAttribute("sandbox", "allow-scripts");
  frame.title = "Embedded artifact";
  host.append(frame);
  const ctl = new AbortController();
  const unmounted = renderRegistry.frameMounted();
  let close: (() => void) | null = null;
  let last = 0;
  const onMessage = (ev: MessageEvent) => {
    if (!isIframeDiagnostic(ev.data) || !sourceInsideFrame(frame, ev.source)) return;
    if (renderRegistry.file(ev.data) !== artifactId) return;
    const h = ev.data.docHeight;
    if ((ev.data.stage === "iframe-load-complete" || ev.data.stage === "iframe-height") && typeof h === "number" && Math.abs(h - last) >= 8) {
      last = h;
      onHeight(h);
    }
  };
  window.addEventListener("message", onMessage);
  (async () => {
    const media = await mediaUrls(content.html, content);
    if (ctl.signal.aborted) return;
    const token = renderRegistry.begin(artifactId);
    const doc = await renderSealed({
      mediaResolver: (h) => media.get(h),
      html: content.html,
      origin: content.origin,
      allowedDomains: content.allowedDomains ?? [],
      renderToken: token,
      preFence: isPreFence(content),
      files: content.files,
      options: { entryName: content.entryName, noticeCompact: true },
    });
    if (ctl.signal.aborted) return;
    close = (await mountSealedFrame(frame, doc, { signal: ctl.signal })).close;
  })().catch((e) => {
    if (!ctl.signal.aborted) console.error("[artifact] embed frame could not be mounted:", e);
  });
  return () => {
    ctl.abort();
    window.removeEventListener("message", onMessage);
    close?.();
    unmounted();
    frame.remove();
  };
}

function button(label: string, onClick: () => void, title?: string): HTMLButtonElement {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = label;
  if (title) b.title = title;
  b.addEventListener("mousedown", (e) => e.preventDefault());
  b.addEventListener("click", (e) => {
    e.preventDefault();
    e.stopPropagation();
    onClick();
  });
  return b;
}

export function openPreview(artifactId: string, content: ArtifactContent, title: string, openPage?: (id: string) => void): void {
  const back = document.createElement("div");
  back.className = "artifact-preview-backdrop";
  back.style.cssText = "position:fixed;inset:0;z-index:1000;background:rgba(0,0,0,.45);display:flex;align-items:center;justify-content:center";
  const box = document.createElement("div");
  box.setAttribute("role", "dialog");
  box.setAttribute("aria-label", title);
  box.style.cssText = "width:min(1100px,92vw);height:min(800px,88vh);background:#fff;border-radius:10px;display:flex;flex-direction:column;overflow:hidden";
  const bar = document.createElement("div");
  bar.style.cssText = "display:flex;gap:8px;align-items:center;padding:8px 12px;border-bottom:1px solid #e4e1da";
  const h = document.createElement("strong");
  h.textContent = title;
  h.style.flex = "1";
  const stage = document.createElement("div");
  stage.style.cssText = "flex:1;position:relative";
  let stop = () => {};
  const closeAll = () => {
    stop();
    document.removeEventListener("keydown", onKey, true);
    back.remove();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      closeAll();
    }
  };
  bar.append(h);
  if (openPage)
    bar.append(
      button("Open page", () => {
        closeAll();
        openPage(artifactId);
      }),
    );
  bar.append(button("Close (Esc)", closeAll));
  box.append(bar, stage);
  back.append(box);
  back.addEventListener("click", (e) => {
    if (e.target === back) closeAll();
  });
  document.addEventListener("keydown", onKey, true);
  document.body.append(back);
  stop = mountArtifact(stage, artifactId, content, () => {});
  const f = stage.querySelector("iframe");
  if (f) f.style.cssText = "position:absolute;inset:0;width:100%;height:100%;border:0";
}

export function artifactEmbedView(opts: EmbedViewOptions): NodeViewRenderer {
  return ({ node, getPos, editor }) => {
    const o = { ...opts, editable: opts.editable ?? (() => editor.isEditable) };
    let current = node;
    const dom = document.createElement("div");
    dom.className = "doc-atom-placeholder doc-embed doc-artifact-embed";
    dom.contentEditable = "false";
    let stopFrame: (() => void) | null = null;
    let shown: { id: string; html: string; allowed: string } | null = null;
    let frameH = MIN_H;
    let pan = { x: 0, y: 0 };
    let width = 0;
    const viewport = document.createElement("div");
    viewport.className = "embed-viewport";
    const catcher = document.createElement("div");
    catcher.className = "embed-catch";
    const caption = document.createElement("div");
    caption.className = "embed-caption";

    const attrs = () => current.attrs as { packRef?: string | null; widthPct?: number | null; align?: string | null; zoomPct?: number | null; linked?: boolean };
    const setAttrs = (patch: Record<string, unknown>) => {
      const pos = typeof getPos === "function" ? getPos() : undefined;
      if (typeof pos !== "number" || !o.editable()) return;
      editor.view.dispatch(editor.state.tr.setNodeMarkup(pos, undefined, { ...current.attrs, ...patch }));
    };
    const zoom = () => Math.min(400, Math.max(100, attrs().zoomPct ?? 100));

    const layout = () => {
      const w = viewport.clientWidth || width || VIRTUAL_WIDTH;
      width = w;
      const scale = (w / VIRTUAL_WIDTH) * (zoom() / 100);
      const h = Math.min(MAX_H, Math.max(MIN_H, frameH));
      viewport.style.height = `${Math.round((h * w) / VIRTUAL_WIDTH)}px`;
      const f = viewport.querySelector("iframe");
      if (!f) return;
      const maxX = Math.max(0, VIRTUAL_WIDTH * scale - w);
      const maxY = Math.max(0, h * scale - (h * w) / VIRTUAL_WIDTH);
      pan = { x: Math.min(maxX, Math.max(0, pan.x)), y: Math.min(maxY, Math.max(0, pan.y)) };
      f.style.width = `${VIRTUAL_WIDTH}px`;
      f.style.height = `${h}px`;
      f.style.transform = `translate(${-pan.x}px, ${-pan.y}px) scale(${scale})`;
      catcher.title = zoom() > 100 ? "Drag to pan · double-click to preview" : "Click to select · double-click to preview";
    };
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(layout) : null;
    ro?.observe(viewport);

    const artifact = (): { id: string; content: ArtifactContent; title: string } | null => {
      const id = attrs().packRef;
      if (!id) return null;
      const p = useWorkspaceStore.getState().packs[id];
      if (!p || p.canvasType !== "artifact" || !isArtifactContent(p.content)) return null;
      return { id, content: p.content, title: p.title };
    };

    const drawMissing = (id: string) => {
      stopFrame?.();
      stopFrame = null;
      shown = null;
      dom.replaceChildren();
      const box = document.createElement("div");
      box.className = "embed-missing";
      box.append(`⚠ diagram source missing (${id.slice(0, 8)}) — the referenced artifact was deleted or is not in this workspace.`);
      const parkedEntry = parkedArtifact(id);
      if (parkedEntry) {
        box.append(
          button("Restore", () => {
            if (!restoreParked(id)) o.notify("Could not restore here — the diagram was deleted from a different workspace, or is already back.");
          }),
          button("Detach", () => {
            const c = parkedEntry.page.content;
            if (!isArtifactContent(c) || !c.html) {
              o.notify("The parked pre-image is not an artifact — nothing to detach into.");
              return;
            }
            const r = keepArtifactPack({ html: c.html, title: parkedEntry.page.title, origin: "user", files: c.files, entryName: c.entryName });
            if (!r.ok) o.notify(r.error);
            else setAttrs({ packRef: r.packId, linked: false });
          }),
        );
      } else {
        const p = document.createElement("div");
        p.textContent = "Nothing parked to restore from — the deleted diagram’s pre-image is kept only for this session’s last few deletions.";
        box.append(p);
      }
      dom.append(box);
    };

    const draw = () => {
      const a = attrs();
      dom.dataset.align = a.align === "left" || a.align === "right" ? a.align : "center";
      const pct = typeof a.widthPct === "number" && a.widthPct > 0 ? Math.min(100, Math.max(15, a.widthPct)) : 100;
      dom.style.width = `${pct}%`;
      const art = artifact();
      if (!art) {
        drawMissing(a.packRef ?? "");
        return;
      }
      const key = { id: art.id, html: art.content.html, allowed: (art.content.allowedDomains ?? []).join(" ") };
      if (!shown || shown.id !== key.id || shown.html !== key.html || shown.allowed !== key.allowed) {
        stopFrame?.();
        dom.replaceChildren();
        viewport.replaceChildren();
        dom.append(viewport);
        if (a.linked) {
          const badge = document.createElement("span");
          badge.className = "embed-linked";
          badge.textContent = "linked";
          dom.append(badge);
        }
        viewport.append(catcher);
        stopFrame = mountArtifact(viewport, art.id, art.content, (h) => {
          frameH = h;
          layout();
        });
        viewport.insertBefore(viewport.lastChild!, catcher);
        {
          // Shown only while the editor is editable (styles key on the editor's contenteditable).
          const grip = document.createElement("div");
          grip.className = "embed-resize";
          grip.title = "Drag to resize";
          grip.style.cssText = "position:absolute;right:-4px;bottom:-4px;width:12px;height:12px;cursor:nwse-resize;background:#3b5bdb;border-radius:3px;z-index:3";
          grip.addEventListener("pointerdown", (e) => {
            if (!o.editable()) return;
            e.preventDefault();
            e.stopPropagation();
            const column = dom.parentElement?.clientWidth || dom.clientWidth;
            const startX = e.clientX;
            const startW = dom.clientWidth;
            const move = (ev: PointerEvent) => {
              const pctNow = Math.min(100, Math.max(15, ((startW + (ev.clientX - startX)) / column) * 100));
              dom.style.width = `${pctNow}%`;
            };
            const up = (ev: PointerEvent) => {
              window.removeEventListener("pointermove", move);
              window.removeEventListener("pointerup", up);
              setAttrs({ widthPct: Math.round(Math.min(100, Math.max(15, ((startW + (ev.clientX - startX)) / column) * 100))) });
            };
            window.addEventListener("pointermove", move);
            window.addEventListener("pointerup", up);
          });
          dom.append(grip);
          const bar = document.createElement("div");
          bar.className = "embed-toolbar";
          bar.style.cssText = "display:none;gap:4px;margin-top:4px;justify-content:center";
          bar.append(
            button("⟸", () => setAttrs({ align: "left" }), "Align left"),
            button("⟺", () => setAttrs({ align: null }), "Align centre"),
            button("⟹", () => setAttrs({ align: "right" }), "Align right"),
            button("−", () => setAttrs({ widthPct: Math.max(15, (attrs().widthPct ?? 100) - 15) }), "Narrower"),
            button("+", () => setAttrs({ widthPct: Math.min(100, (attrs().widthPct ?? 100) + 15) }), "Wider"),
            button("Fit", () => {
              pan = { x: 0, y: 0 };
              setAttrs({ widthPct: null, zoomPct: null });
            }),
            button("⤢ Preview", () => openPreview(art.id, art.content, art.title, o.openPage)),
          );
          dom.append(bar);
        }
        dom.append(caption);
        shown = key;
      }
      caption.textContent = art.title;
      caption.contentEditable = o.editable() ? "true" : "false";
      layout();
    };

    caption.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        caption.blur();
      } else if (e.key === "Escape") {
        e.preventDefault();
        caption.textContent = artifact()?.title ?? "";
        caption.blur();
      }
      e.stopPropagation();
    });
    caption.addEventListener("blur", () => {
      const art = artifact();
      const t = (caption.textContent ?? "").trim();
      if (art && t && t !== art.title && o.editable()) renamePack(art.id, t);
    });
    catcher.addEventListener("click", () => {
      const pos = typeof getPos === "function" ? getPos() : undefined;
      if (typeof pos === "number") editor.commands.setNodeSelection(pos);
    });
    catcher.addEventListener("dblclick", () => {
      const art = artifact();
      if (art) openPreview(art.id, art.content, art.title, o.openPage);
    });
    catcher.addEventListener("pointerdown", (e) => {
      if (zoom() <= 100) return;
      e.preventDefault();
      const start = { x: e.clientX, y: e.clientY, px: pan.x, py: pan.y };
      const move = (ev: PointerEvent) => {
        pan = { x: start.px - (ev.clientX - start.x), y: start.py - (ev.clientY - start.y) };
        layout();
      };
      const up = () => {
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", up);
      };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", up);
    });

    const unsub = useWorkspaceStore.subscribe((s, prev) => {
      const id = attrs().packRef;
      if (id && s.packs[id] !== prev.packs[id]) draw();
    });
    draw();
    return {
      dom,
      selectNode: () => {
        dom.classList.add("is-selected");
        const bar = dom.querySelector<HTMLElement>(".embed-toolbar");
        if (bar) bar.style.display = "flex";
      },
      deselectNode: () => {
        dom.classList.remove("is-selected");
        const bar = dom.querySelector<HTMLElement>(".embed-toolbar");
        if (bar) bar.style.display = "none";
      },
      update: (n) => {
        if (n.type !== current.type) return false;
        current = n;
        draw();
        return true;
      },
      stopEvent: (e) => e.target instanceof Node && (caption.contains(e.target) || (e.target as HTMLElement).closest?.(".embed-toolbar, .embed-resize, .embed-missing") !== null),
      ignoreMutation: () => true,
      destroy: () => {
        unsub();
        ro?.disconnect();
        stopFrame?.();
      },
    };
  };
}

export function videoView(opts: { editable?: () => boolean } = {}): NodeViewRenderer {
  return ({ node, getPos, editor }) => {
    const o = { editable: opts.editable ?? (() => editor.isEditable) };
    let current = node;
    const dom = document.createElement("figure");
    dom.className = "doc-video";
    dom.contentEditable = "false";
    const draw = () => {
      dom.replaceChildren();
      const a = current.attrs as { src?: string; caption?: string };
      const plan = videoPlan(a.src);
      if (plan.kind === "none") {
        const ph = document.createElement("div");
        ph.className = "video-placeholder";
        ph.textContent = VIDEO_PLACEHOLDER;
        ph.addEventListener("click", () => {
          if (!o.editable()) return;
          const form = document.createElement("form");
          const label = document.createElement("label");
          label.textContent = "Video URL ";
          const input = document.createElement("input");
          input.type = "url";
          input.placeholder = "A YouTube or Vimeo link, or a .mp4, .webm or .ogg file";
          label.append(input);
          const cancel = () => draw();
          form.append(label, " ", button("Add", () => form.requestSubmit()), " ", button("Cancel", cancel));
          form.addEventListener("submit", (e) => {
            e.preventDefault();
            const pos = typeof getPos === "function" ? getPos() : undefined;
            if (typeof pos === "number") editor.view.dispatch(editor.state.tr.setNodeMarkup(pos, undefined, { ...current.attrs, src: input.value.trim() }));
          });
          input.addEventListener("keydown", (e) => {
            if (e.key === "Escape") cancel();
            e.stopPropagation();
          });
          dom.replaceChildren(form);
          input.focus();
        });
        dom.append(ph);
        return;
      }
      const box = document.createElement("div");
      box.className = "video-box";
      if (plan.kind === "frame") {
        const f = document.createElement("iframe");
        f.src = plan.url;
        f.allow = VIDEO_ALLOW;
        f.allowFullscreen = true;
        f.referrerPolicy = "strict-origin-when-cross-origin";
        f.title = a.caption || "Embedded video";
        box.append(f);
      } else {
        const v = document.createElement("video");
        v.src = plan.url;
        v.controls = true;
        v.preload = "metadata";
        box.append(v);
      }
      dom.append(box);
      if (a.caption) {
        const c = document.createElement("figcaption");
        c.className = "video-caption";
        c.textContent = a.caption;
        dom.append(c);
      }
    };
    draw();
    return {
      dom,
      update: (n) => {
        if (n.type !== current.type) return false;
        current = n;
        draw();
        return true;
      },
      stopEvent: (e) => e.target instanceof Node && dom.querySelector("form")?.contains(e.target) === true,
      ignoreMutation: () => true,
    };
  };
}
