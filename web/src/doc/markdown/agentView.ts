// The document as an agent reads it: the projection with readable previews in
// place of placeholder lines, and short handles in place of data-URL pictures
// (which would otherwise fill the model's context with base64).

import { textOf, type DocJson } from "../format";
import { serializeDoc, isPlaceholderMd } from "./projection";
import { MEDIA_REF } from "../../store/media";

const DATA_IMAGE = /!\[([^\]]*)\]\((?:data:([^;,)]+);base64,([A-Za-z0-9+/=]+)|(halm-media:[0-9a-f]{64}))\)/g;
const IMAGE_REF = /!\[([^\]]*)\]\(image-ref:([^\s)#]+)#img(\d+|\?)[^)]*\)/g;

export interface ArtifactLookup {
  (id: string): { title: string; html: string } | undefined;
}

/**
 * The document's pictures in document order: data URLs and media references
 * (a page whose blob is missing keeps its reference, and it is still a picture).
 */
export function documentImages(content: unknown): { src: string; alt: string; mime: string; key: string }[] {
  const out: { src: string; alt: string; mime: string; key: string }[] = [];
  const walk = (n: DocJson) => {
    if (!n || typeof n !== "object") return;
    const src = n.type === "image" ? n.attrs?.src : undefined;
    if (typeof src === "string" && /^data:[^;,]+;base64,/.test(src)) {
      out.push({ src, alt: String(n.attrs?.alt ?? ""), mime: src.slice(5, src.indexOf(";")), key: src.slice(src.indexOf(",") + 1) });
    } else if (typeof src === "string" && MEDIA_REF.test(src)) {
      out.push({ src, alt: String(n.attrs?.alt ?? ""), mime: "image", key: src });
    }
    (n.content ?? []).forEach(walk);
  };
  walk(content as DocJson);
  return out;
}

function decodeEntities(s: string): string {
  return s.replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");
}

function mermaidSource(html: string): string | null {
  const m = /<([a-z][a-z0-9]*)\b[^>]*\bclass\s*=\s*["'][^"']*\bmermaid\b[^"']*["'][^>]*>([\s\S]*?)<\/\1>/i.exec(html);
  return m ? decodeEntities(m[2].replace(/<[^>]+>/g, "")).trim() : null;
}

function preview(node: DocJson, artifact: ArtifactLookup): string {
  if (node.type === "artifactEmbed") {
    const id = String(node.attrs?.packRef ?? "");
    const a = artifact(id);
    if (!a) return `[diagram: missing (${id})] (source unavailable) — referenced artifact not found`;
    const src = mermaidSource(a.html);
    return src === null ? `[diagram: ${a.title} (${id})] (source unavailable)` : `[diagram: ${a.title} (${id})]\n${src}`;
  }
  const text = textOf(node).replace(/\s+/g, " ").trim();
  return text ? `[${node.type}] ${text}` : `[${node.type}]`;
}

export function agentView(pageId: string, content: unknown, artifact: ArtifactLookup = () => undefined): string {
  const { blocks } = serializeDoc(content);
  const images = documentImages(content);
  const handleOf = new Map<string, number>();
  images.forEach((im, i) => {
    if (!handleOf.has(im.key)) handleOf.set(im.key, i + 1);
  });
  const text = blocks.map((b) => (isPlaceholderMd(b.md) ? preview(b.node, artifact) : b.md)).join("\n\n");
  return text.replace(DATA_IMAGE, (_all, alt: string, mime: string | undefined, payload: string | undefined, ref: string | undefined) => {
    const n = handleOf.get(ref ?? payload ?? "");
    return `![${alt}](image-ref:${pageId}#img${n ?? "?"} · ${mime ?? "image"} — bytes host-side; see agent_tools_doc_list_images_both)`;
  });
}

/** Turns the image handles of an edited text back into their data URLs; unknown handles are reported and left as text. */
export function restoreImageRefs(pageId: string, markdown: string, content: unknown): { markdown: string; unknown: string[] } {
  const images = documentImages(content);
  const unknown: string[] = [];
  const out = markdown.replace(IMAGE_REF, (all, alt: string, page: string, n: string) => {
    const im = page === pageId && n !== "?" ? images[Number(n) - 1] : undefined;
    if (!im) {
      unknown.push(`${page}#img${n}`);
      return all;
    }
    return `![${alt}](${im.src})`;
  });
  return { markdown: out, unknown };
}
