// Outside HTML (a mail message, a page in reader mode) made safe to show:
// DOMPurify with our element, attribute and address rules on top, then a
// whole document under a policy of its own for a sealed frame.

import DOMPurify from "dompurify";
import { FRAME_SCRIPT, FRAME_SCRIPT_HASH } from "./frameScript";
import { cspMeta } from "./seal";

const REMOVED_TAGS = [
  "script", "noscript", "template", "iframe", "frame", "frameset", "object", "embed", "applet", "base", "link", "meta",
  "form", "input", "button", "select", "textarea", "option", "dialog",
];
const URL_ATTRS = new Set(["href", "src", "xlink:href", "action", "formaction", "poster", "background", "data", "cite", "longdesc"]);

/** Whether an address may stay: no scheme, or http, https, mailto, cid, or a data URL of an image. */
export function allowedUrl(value: string): boolean {
  // eslint-disable-next-line no-control-regex
  const v = value.replace(/[\u0000-\u0020\u007f]+/g, "");
  const m = /^([a-z][a-z0-9+.-]*):/i.exec(v);
  if (!m) return true;
  const scheme = m[1]!.toLowerCase();
  if (["http", "https", "mailto", "cid"].includes(scheme)) return true;
  return scheme === "data" && /^data:image\/(?:png|gif|jpe?g|webp|bmp|avif)[;,]/i.test(v);
}

/** What a blocked remote image shows instead: a transparent pixel, so the layout and the image count stay. */
export const BLOCKED_IMAGE = "data:image/gif;base64,R0lGODlhAQABAAAAACwAAAAAAQABAAA=";

let hooked = false;
let blockRemote = true;
function installHooks(): void {
  if (hooked) return;
  hooked = true;
  DOMPurify.addHook("uponSanitizeAttribute", (node, data) => {
    const name = data.attrName.toLowerCase();
    if (name.startsWith("on") || name === "srcset" || name === "ping") {
      data.keepAttr = false;
      return;
    }
    if (!URL_ATTRS.has(name)) return;
    if (!allowedUrl(data.attrValue)) data.keepAttr = false;
    // Blocked images are never asked for: the policy would refuse each one, at a cost per image.
    else if (blockRemote && name === "src" && node.nodeName === "IMG" && /^\s*https?:/i.test(data.attrValue)) data.attrValue = BLOCKED_IMAGE;
  });
  DOMPurify.addHook("afterSanitizeAttributes", (node) => {
    if (node.nodeName === "IMG") keepBlockedBox(node as Element);
  });
}

const PIXELS = /^\s*(\d+(?:\.\d+)?)(?:px)?\s*$/i;

/**
 * The frame draws every picture at `height: auto`, so the one-pixel stand-in
 * of a blocked picture would be drawn as a square as wide as the picture was
 * meant to be (a newsletter's 600 × 200 banner became a 600 × 600 blank). A
 * stand-in whose picture declares both sides keeps their proportion instead.
 */
function keepBlockedBox(img: Element): void {
  if (img.getAttribute("src") !== BLOCKED_IMAGE) return;
  const w = PIXELS.exec(img.getAttribute("width") ?? "")?.[1];
  const h = PIXELS.exec(img.getAttribute("height") ?? "")?.[1];
  if (!w || !h || Number(w) <= 0 || Number(h) <= 0) return;
  const style = img.getAttribute("style") ?? "";
  // A height or proportion of the message's own is kept as it wrote it.
  if (/(?:^|[;\s])(?:height|aspect-ratio)\s*:/i.test(style)) return;
  img.setAttribute("style", `aspect-ratio:${Number(w)}/${Number(h)};${style}`);
}

// The last answer, by input: the message view asks whether a message has
// anything to show and then its frame shows it, both from the same text; a
// large newsletter is not sanitised twice for that.
let last: { html: string; remoteImages: boolean; clean: string } | null = null;

/** The sanitised whole document (head styles kept); remote images stay out unless `remoteImages`. */
export function sanitizeHtml(html: string, opts: { remoteImages?: boolean } = {}): string {
  // Without a working DOM, DOMPurify would hand the text back as it came.
  if (!DOMPurify.isSupported) return "";
  const remoteImages = !!opts.remoteImages;
  if (last && last.remoteImages === remoteImages && last.html === html) return last.clean;
  const clean = purify(html, remoteImages);
  last = { html, remoteImages, clean };
  return clean;
}

/** Forgets the last answer, so the next call sanitises afresh (timings of the sanitiser itself). */
export function forgetLastSanitized(): void {
  last = null;
}

function purify(html: string, remoteImages: boolean): string {
  installHooks();
  blockRemote = !remoteImages;
  return DOMPurify.sanitize(html, {
    WHOLE_DOCUMENT: true,
    FORBID_TAGS: REMOVED_TAGS,
    ADD_TAGS: ["style"],
    ADD_ATTR: ["target"],
    ALLOW_UNKNOWN_PROTOCOLS: false,
  });
}

/** Whether the document refers to remote images: an img src or a CSS url() over http(s). */
export function hasRemoteImages(html: string): boolean {
  return /<img\b[^>]*\bsrc\s*=\s*["']?\s*https?:/i.test(html) || /url\(\s*["']?\s*https?:/i.test(html);
}

/** Whether anything is left to show: text or an image. */
export function hasVisibleContent(sanitized: string): boolean {
  const body = /<body\b[^>]*>([\s\S]*)<\/body>/i.exec(sanitized)?.[1] ?? sanitized;
  const text = body.replace(/<style\b[\s\S]*?<\/style>/gi, "").replace(/<[^>]*>/g, "").replace(/&nbsp;|&#160;/g, " ").trim();
  return text.length > 0 || /<(?:img|svg|picture|video)\b/i.test(body);
}

/** The frame's policy: images from data and blob (and https once the user allows them), our script only. */
export function framePolicy(remoteImages: boolean): string {
  return [
    "default-src 'none'",
    `img-src data: blob:${remoteImages ? " https:" : ""}`,
    "style-src 'unsafe-inline'",
    `script-src ${FRAME_SCRIPT_HASH}`,
    "form-action 'none'",
    "base-uri 'none'",
    "frame-src 'none'",
  ].join("; ");
}

const escapeText = (t: string) => t.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

/** A plain-text body as preformatted text. */
export function textDocument(text: string): string {
  return `<!doctype html><html><head><meta charset="utf-8"><style>body{margin:0;font:14px/1.5 system-ui,sans-serif;color:#222}pre{white-space:pre-wrap;word-wrap:break-word;font:inherit;margin:12px}</style></head><body><pre>${escapeText(text)}</pre></body></html>`;
}

/**
 * The frame's whole document: the sanitised one with its policy repeated as a
 * meta element and the frame script appended to its body.
 */
export function frameDocument(sanitized: string, policy: string): string {
  const meta = `<meta charset="utf-8">${cspMeta(policy)}<meta name="referrer" content="no-referrer"><style>html,body{margin:0;overflow:hidden}body{padding:12px;font:14px/1.5 system-ui,sans-serif;word-wrap:break-word}img{max-width:100%;height:auto}</style>`;
  let doc = /<head\b[^>]*>/i.test(sanitized) ? sanitized.replace(/<head\b[^>]*>/i, (h) => h + meta) : `<!doctype html><html><head>${meta}</head><body>${sanitized}</body></html>`;
  const script = `<script>${FRAME_SCRIPT}</script>`;
  if (!/^\s*<!doctype/i.test(doc)) doc = `<!doctype html>${doc}`;
  doc = /<\/body>/i.test(doc) ? doc.replace(/<\/body>(?![\s\S]*<\/body>)/i, `${script}</body>`) : doc + script;
  return doc;
}
