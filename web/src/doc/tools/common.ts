// Pieces every document tool family shares: the table entry builder, argument
// reading, the plain text of a page and the document pages of the workspace.

import type { MediaResult, ToolDef, ToolEntry } from "../../canvas/tools";
import { isGlobalApp, isGlobalPackId, type Page } from "../../store/schema";
import { isDocument, type DocJson } from "../format";
import { documentImages } from "../markdown";
import { docToolEnv, HOME_ID, type DocToolRuntime } from "./env";
import { docRuntimeOf, type RegistryRuntime } from "./runtime";

export type DocToolResult = string | MediaResult | { message: string };
export type DocDispatch = (input: Record<string, unknown>, runtime: DocToolRuntime) => Promise<DocToolResult>;

type Prop = ToolDef["inputSchema"]["properties"][string];
export const str = (description?: string): Prop => ({ type: "string", ...(description ? { description } : {}) });
export const num = (description?: string): Prop => ({ type: "number", ...(description ? { description } : {}) });

export function entry(name: string, description: string, properties: Record<string, Prop>, required: string[], run: DocDispatch): ToolEntry {
  return {
    def: { name, description, inputSchema: { type: "object", properties, ...(required.length ? { required } : {}) } },
    // The registry hands its own runtime; the tools read it through the run's document host.
    dispatch: ((input: Record<string, unknown>, rt: RegistryRuntime) => run(input ?? {}, docRuntimeOf(rt))) as ToolEntry["dispatch"],
  };
}

export const json = (v: unknown) => JSON.stringify(v);

/** A string argument, trimmed; absent or not a string is "". */
export const arg = (input: Record<string, unknown>, key: string): string => (typeof input?.[key] === "string" ? (input[key] as string).trim() : "");

/** A string argument as given (Markdown, edit texts): never trimmed. */
export const raw = (input: Record<string, unknown>, key: string): string | undefined => (typeof input?.[key] === "string" ? (input[key] as string) : undefined);

export const collapse = (s: string) => s.replace(/\s+/g, " ").trim();

export const kindOf = (p: { canvasType?: string }) => p.canvasType ?? "doc";

/** The pages a document tool may list or search: everything but Home and the app pages. */
export const isContentPage = (p: { id: string; canvasType?: string }) => p.id !== HOME_ID && !isGlobalPackId(p.id) && !isGlobalApp(p.canvasType);

export type ArtifactOf = (id: string) => { title: string; html: string } | undefined;

/** Artifacts are looked up among the given pages (the same workspace). */
export function artifactLookup(pages: ReadonlyArray<{ id: string; title: string; canvasType?: string; content: unknown }>): ArtifactOf {
  let byId: Map<string, { title: string; content: unknown }> | null = null;
  return (id) => {
    byId ??= new Map(pages.filter((p) => p.canvasType === "artifact").map((p) => [p.id, p]));
    const a = byId.get(id);
    if (!a) return undefined;
    const c = a.content as { html?: unknown } | null;
    return { title: a.title, html: typeof c?.html === "string" ? c.html : "" };
  };
}

function mermaidOf(html: string): string | null {
  const m = /<([a-z][a-z0-9]*)\b[^>]*\bclass\s*=\s*["'][^"']*\bmermaid\b[^"']*["'][^>]*>([\s\S]*?)<\/\1>/i.exec(html);
  return m ? m[2].replace(/<[^>]+>/g, "").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&").trim() : null;
}

/**
 * The plain text of a page for listing and search: a document's text nodes
 * joined by single spaces with artifact embeds shown by their diagram; other
 * kinds by every text they hold (an artifact by the request that made it).
 */
export function pagePlainText(page: { canvasType?: string; content: unknown }, artifact: ArtifactOf = () => undefined): string {
  const parts: string[] = [];
  const kind = kindOf(page);
  if (kind === "doc") {
    const walk = (n: DocJson) => {
      if (!n || typeof n !== "object") return;
      if (n.type === "text") {
        if (n.text) parts.push(n.text);
        return;
      }
      if (n.type === "artifactEmbed") {
        const a = artifact(String(n.attrs?.packRef ?? ""));
        if (a) {
          const src = mermaidOf(a.html);
          parts.push(`[diagram: ${a.title}]` + (src ? ` ${src}` : ""));
        }
        return;
      }
      if (Array.isArray(n.content)) for (const c of n.content) walk(c);
    };
    if (isDocument(page.content)) walk(page.content as DocJson);
    return parts.join(" ");
  }
  const c = page.content as Record<string, unknown> | null;
  // An artifact reads as the request that produced it.
  if (c && typeof c === "object" && typeof c.lastRequest === "string" && c.lastRequest) parts.push(c.lastRequest);
  const walk = (v: unknown, key: string) => {
    if (typeof v === "string") {
      if (key === "text" && v) parts.push(v);
      return;
    }
    if (Array.isArray(v)) v.forEach((x) => walk(x, key));
    else if (v && typeof v === "object") for (const [k, x] of Object.entries(v)) walk(x, k);
  };
  walk(c, "");
  return parts.join(" ");
}

/** The workspace's pages by id. */
export function pageById(id: string): Page | undefined {
  return docToolEnv().workspace().pages.find((p) => p.id === id);
}

/** Records the page's current revision as the run's read of it. */
export function noteRead(runtime: DocToolRuntime, pageId: string): void {
  runtime?.doc?.noteRead(pageId, docToolEnv().generationOf(pageId));
}

const DATA_IMAGE = /!\[([^\]]*)\]\((?:data:([^;,)]+);base64,([A-Za-z0-9+/=]+)|(halm-media:[0-9a-f]{64}))\)/g;

/** Data-URL pictures of a Markdown text replaced by the short handles the agent addresses them by. */
export function withImageHandles(pageId: string, content: unknown, markdown: string): string {
  const handleOf = new Map<string, number>();
  documentImages(content).forEach((im, i) => {
    if (!handleOf.has(im.key)) handleOf.set(im.key, i + 1);
  });
  return markdown.replace(DATA_IMAGE, (_all, alt: string, mime: string | undefined, payload: string | undefined, ref: string | undefined) => {
    const n = handleOf.get(ref ?? payload ?? "");
    return `![${alt}](image-ref:${pageId}#img${n ?? "?"} · ${mime ?? "image"} — bytes host-side; see agent_tools_doc_list_images_both)`;
  });
}

/** The page the run writes "here": the run's binding, else the page on screen. */
export function herePageId(runtime: DocToolRuntime): string | null {
  const bound = runtime?.doc?.binding?.()?.pageId;
  if (bound && pageById(bound)) return bound;
  return docToolEnv().workspace().currentPageId;
}

const GENERATED_PICTURE = /^data:image\/(png|jpeg|webp|gif);base64,[A-Za-z0-9+/]+=*$/;

/** A generated picture is placed only when it is a base64 data URL of a picture type. */
export const isGeneratedPicture = (v: unknown): v is string => typeof v === "string" && GENERATED_PICTURE.test(v.trim());
