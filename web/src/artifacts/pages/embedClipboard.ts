// Artifact embeds on the clipboard. A copy carries each embed's title, origin
// and (when small enough) its HTML, so a paste into another workspace can make
// a private copy; a paste asks whether to copy or to link the originals.

import { Extension } from "@tiptap/core";
import { DOMSerializer, type Node as PMNode, type Schema, type Slice } from "@tiptap/pm/model";
import { Plugin, PluginKey } from "@tiptap/pm/state";
import { useWorkspaceStore } from "../../store/workspaceStore";
import { isArtifactContent, type ArtifactContent } from "./content";
import { keepArtifactPack, type KeepInput, type KeepResult } from "./keep";

/** Snapshots longer than this are left off the clipboard (and not believed from it). */
export const SNAPSHOT_MAX = 262_144;

export interface EmbedSource {
  title: string;
  content: ArtifactContent;
}

/** The artifact page an embed points at, when it is one in this workspace. */
export function artifactHere(packRef: string | null | undefined): EmbedSource | undefined {
  if (!packRef) return undefined;
  const page = useWorkspaceStore.getState().packs[packRef];
  if (!page || page.canvasType !== "artifact" || !isArtifactContent(page.content)) return undefined;
  return { title: page.title, content: page.content };
}

/** Puts the clipboard's extra attributes on one copied embed element. */
export function markCopiedEmbed(el: HTMLElement, source: EmbedSource | undefined): void {
  if (!source) return;
  el.setAttribute("data-title", source.title);
  el.setAttribute("data-origin", source.content.origin === "user" ? "user" : "mcp");
  if (source.content.html && source.content.html.length <= SNAPSHOT_MAX) el.setAttribute("data-snapshot", source.content.html);
}

/** The clipboard serializer of the editor: the schema's own, with copied embeds marked. */
export function embedClipboardSerializer(schema: Schema, lookup: (packRef: string | null) => EmbedSource | undefined = artifactHere): DOMSerializer {
  const base = DOMSerializer.fromSchema(schema);
  const render = base.nodes.artifactEmbed;
  if (!render) return base;
  return new DOMSerializer(
    {
      ...base.nodes,
      artifactEmbed: (node: PMNode) => {
        const { dom } = DOMSerializer.renderSpec(document, render(node));
        if (dom instanceof HTMLElement) markCopiedEmbed(dom, lookup((node.attrs.packRef as string | null) ?? null));
        return dom;
      },
    },
    base.marks,
  );
}

/** The plain text of a copy holding embeds: its text with one newline between blocks; "" leaves other copies to the editor. */
export function embedClipboardText(slice: Slice): string {
  let embeds = false;
  slice.content.descendants((n) => {
    if (n.type.name === "artifactEmbed") embeds = true;
    return !embeds;
  });
  return embeds ? slice.content.textBetween(0, slice.content.size, "\n") : "";
}

export const EmbedClipboard = Extension.create({
  name: "halmEmbedClipboard",
  addProseMirrorPlugins() {
    return [
      new Plugin({
        key: new PluginKey("halmEmbedClipboard"),
        props: { clipboardSerializer: embedClipboardSerializer(this.editor.schema), clipboardTextSerializer: embedClipboardText },
      }),
    ];
  },
});

// ---- pasting ----

const EMBED = 'div[data-type="artifact-embed"]';

export interface PastedEmbed {
  packRef: string | null;
  snapshot: string | null;
  title: string | null;
}

export const hasPastedEmbeds = (html: string) => html.includes('data-type="artifact-embed"');

function parse(html: string): Document {
  return new DOMParser().parseFromString(html, "text/html");
}

export function readPastedEmbeds(html: string): PastedEmbed[] {
  return [...parse(html).querySelectorAll<HTMLElement>(EMBED)].map((el) => {
    const snapshot = el.getAttribute("data-snapshot");
    return {
      packRef: el.getAttribute("packref"),
      snapshot: snapshot && snapshot.trim() && snapshot.length <= SNAPSHOT_MAX ? snapshot : null,
      title: el.getAttribute("data-title")?.trim() || null,
    };
  });
}

export const chooserTitle = (n: number) => (n === 1 ? "Pasting an embedded diagram —" : `Pasting ${n} embedded diagrams —`);
export const LINK_NEEDS_ORIGINAL = "Link needs the original in this workspace — a cross-workspace paste copies";

/** Link is offered only when every pasted embed's artifact is in this workspace. */
export const linkAllowed = (embeds: PastedEmbed[], here: (packRef: string | null) => EmbedSource | undefined = artifactHere) =>
  embeds.length > 0 && embeds.every((e) => !!here(e.packRef));

export const missingSourceToast = (n: number) =>
  `${n} embedded ${n === 1 ? "diagram has" : "diagrams have"} no source to copy — pasted as a missing-source placeholder.`;

export interface PasteDeps {
  here(packRef: string | null): EmbedSource | undefined;
  keep(input: KeepInput): KeepResult;
}

const storeDeps: PasteDeps = { here: artifactHere, keep: (input) => keepArtifactPack(input) };

/**
 * The pasted HTML as it goes into the document. Link marks every embed
 * linked to its original; Copy keeps a private artifact for each embed from
 * the original (when here) or the snapshot. A snapshot whose original is not
 * in this workspace came from outside it, so it is kept as External whatever
 * the clipboard claims about its origin.
 */
export function resolveEmbedPaste(html: string, choice: "copy" | "link", deps: PasteDeps = storeDeps): { html: string; missing: number } {
  const doc = parse(html);
  let missing = 0;
  for (const el of doc.querySelectorAll<HTMLElement>(EMBED)) {
    const packRef = el.getAttribute("packref");
    const original = deps.here(packRef);
    const snapshot = el.getAttribute("data-snapshot");
    const title = el.getAttribute("data-title")?.trim();
    for (const a of ["data-snapshot", "data-title", "data-origin"]) el.removeAttribute(a);
    if (choice === "link" && original) {
      el.setAttribute("linked", "true");
      continue;
    }
    el.removeAttribute("linked");
    let input: KeepInput | null = null;
    if (original) {
      input = {
        html: original.content.html,
        title: `${original.title} copy`,
        origin: original.content.origin === "user" ? "user" : "mcp",
        lastRequest: original.content.lastRequest,
        files: original.content.files,
        entryName: original.content.entryName,
        mediaRefs: original.content.mediaRefs,
      };
    } else if (snapshot && snapshot.trim() && snapshot.length <= SNAPSHOT_MAX) {
      input = { html: snapshot, title: title || "diagram", origin: "mcp" };
    }
    const kept = input ? deps.keep(input) : null;
    if (kept?.ok) el.setAttribute("packref", kept.packId);
    else missing++;
  }
  return { html: doc.body.innerHTML, missing };
}
