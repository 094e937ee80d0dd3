// How pictures, videos and embeds are drawn in the editor. A picture from the
// web is not fetched until the user asks: its address could carry page text
// out. Loopback and private hosts are never fetched.

import type { NodeViewRenderer } from "@tiptap/core";
import { isValidPublicHost } from "../../artifacts/hosts";
import { artifactEmbedView, videoView } from "../../artifacts/pages/embedViews";
import type { DocNodeViews } from "../schema/extensions";
import { navigateTo } from "../../store/workspaceStore";
import { testSeams } from "../../core/testSeams";

/** Hosts the user allowed per page, until the app closes. */
const allowedHosts = new Map<string, Set<string>>();
const _forgetAllowedHosts = () => allowedHosts.clear();

export type PicturePlan = { show: string } | { remote: string; host: string } | { blocked: true };

export function picturePlan(src: unknown, pageId: string): PicturePlan {
  if (typeof src !== "string") return { blocked: true };
  if (/^data:image\//i.test(src) || src.startsWith("halm-media:")) return { show: src };
  let url: URL;
  try {
    url = new URL(src);
  } catch {
    return { blocked: true };
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return { blocked: true };
  if (allowedHosts.get(pageId)?.has(url.hostname)) return { show: src };
  return { remote: src, host: url.hostname };
}

/** Allows a host for the page; refused for hosts that are not public. */
export function allowPictureHost(pageId: string, host: string): boolean {
  if (!isValidPublicHost(host)) return false;
  let s = allowedHosts.get(pageId);
  if (!s) allowedHosts.set(pageId, (s = new Set()));
  s.add(host);
  return true;
}

function imageView(pageId: () => string, notify: (msg: string) => void): NodeViewRenderer {
  return ({ node }) => {
    const dom = document.createElement("figure");
    dom.className = "doc-image";
    let current = node;
    const draw = () => {
      dom.replaceChildren();
      const a = current.attrs;
      dom.dataset.align = a.align === "left" || a.align === "right" ? a.align : "center";
      const plan = picturePlan(a.src, pageId());
      if ("show" in plan) {
        const img = document.createElement("img");
        img.referrerPolicy = "no-referrer";
        img.src = plan.show;
        img.alt = String(a.alt ?? "");
        if (typeof a.width === "number" && a.width > 0) img.style.width = `${Math.round(a.width)}px`;
        dom.append(img);
        return;
      }
      const ph = document.createElement("div");
      ph.className = "doc-image-placeholder";
      ph.contentEditable = "false";
      if ("remote" in plan) {
        ph.append(`Picture from ${plan.host}`);
        const b = document.createElement("button");
        b.type = "button";
        b.className = "doc-image-load";
        b.textContent = "Load image";
        b.addEventListener("mousedown", (e) => e.preventDefault());
        b.addEventListener("click", (e) => {
          e.preventDefault();
          if (!allowPictureHost(pageId(), plan.host)) {
            notify(`Pictures from ${plan.host} cannot be loaded: it is this computer or a local network address.`);
            return;
          }
          draw();
        });
        ph.append(" ", b);
      } else ph.append("Picture not shown");
      dom.append(ph);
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
    };
  };
}

export function editorViews(pageId: () => string, notify: (msg: string) => void): DocNodeViews {
  return {
    image: imageView(pageId, notify),
    video: videoView(),
    artifactEmbed: artifactEmbedView({ notify, openPage: (id) => navigateTo(id) }),
  };
}

// What tests may reset or replace here; they take it from ./views.test-support.
declare global {
  interface HalmTestSeams {
    "doc/editor/views": { _forgetAllowedHosts: typeof _forgetAllowedHosts };
  }
}
testSeams("doc/editor/views", { _forgetAllowedHosts });
