import { getSchema } from "@tiptap/core";
import { DOMParser as PMDOMParser, Slice } from "@tiptap/pm/model";
import { describe, expect, it } from "vitest";
import { docExtensions } from "../../doc/schema/extensions";
import type { ArtifactContent } from "./content";
import type { KeepInput } from "./keep";
import { chooserTitle, embedClipboardSerializer, embedClipboardText, linkAllowed, missingSourceToast, readPastedEmbeds, resolveEmbedPaste, SNAPSHOT_MAX, type EmbedSource } from "./embedClipboard";

const art = (html: string, extra: Partial<ArtifactContent> = {}): ArtifactContent => ({ kind: "html-artifact", html, ...extra });
const HERE: Record<string, EmbedSource> = {
  a1: { title: "Rain", content: art("<p>rain</p>", { origin: "user", files: { "a.css": { kind: "text", text: "p{}" } }, entryName: "main.html" }) },
  a2: { title: "Big", content: art("x".repeat(SNAPSHOT_MAX + 1), { origin: "mcp" }) },
};
const here = (id: string | null) => (id ? HERE[id] : undefined);

const embed = (packRef: string, extra = "") => `<div data-type="artifact-embed" packref="${packRef}"${extra}></div>`;

describe("copying embeds", () => {
  const schema = getSchema(docExtensions());
  const copied = (html: string) => {
    const el = document.createElement("div");
    el.innerHTML = html;
    const doc = PMDOMParser.fromSchema(schema).parse(el);
    const out = document.createElement("div");
    out.appendChild(embedClipboardSerializer(schema, here).serializeFragment(doc.content));
    return [...out.querySelectorAll<HTMLElement>('div[data-type="artifact-embed"]')];
  };

  it("a copy with embeds has its text one line per block; other copies are left to the editor", () => {
    const parse = (html: string) => {
      const el = document.createElement("div");
      el.innerHTML = html;
      const doc = PMDOMParser.fromSchema(schema).parse(el);
      return new Slice(doc.content, 0, 0);
    };
    expect(embedClipboardText(parse(`<p>one</p>${embed("a1")}<p>two</p>`))).toBe("one\ntwo");
    expect(embedClipboardText(parse("<p>one</p><p>two</p>"))).toBe("");
  });

  it("carries title, origin and a snapshot only up to its limit; an embed of nothing carries none", () => {
    const [small, big, gone] = copied(embed("a1", ' widthpct="40"') + embed("a2") + embed("zz"));
    expect([small.getAttribute("packref"), small.getAttribute("widthpct"), small.dataset.title, small.dataset.origin, small.dataset.snapshot]).toEqual(["a1", "40", "Rain", "user", "<p>rain</p>"]);
    expect([big.dataset.title, big.dataset.origin, big.hasAttribute("data-snapshot")]).toEqual(["Big", "mcp", false]);
    expect([gone.getAttribute("packref"), gone.hasAttribute("data-title"), gone.hasAttribute("data-snapshot")]).toEqual(["zz", false, false]);
  });
});

describe("pasting embeds", () => {
  const paste = (html: string, choice: "copy" | "link") => {
    const kept: KeepInput[] = [];
    const r = resolveEmbedPaste(html, choice, { here, keep: (input) => (kept.push(input), { ok: true, packId: `new${kept.length}` }) });
    const el = document.createElement("div");
    el.innerHTML = r.html;
    const embeds = [...el.querySelectorAll<HTMLElement>('div[data-type="artifact-embed"]')].map((e) => ({ packref: e.getAttribute("packref"), linked: e.getAttribute("linked"), extra: ["data-snapshot", "data-title", "data-origin"].filter((a) => e.hasAttribute(a)) }));
    return { embeds, kept, missing: r.missing };
  };

  it("offers Link only when every original is in this workspace", () => {
    expect(linkAllowed(readPastedEmbeds(embed("a1") + embed("a2")), here)).toBe(true);
    expect(linkAllowed(readPastedEmbeds(embed("a1") + embed("elsewhere", ' data-snapshot="<p>x</p>"')), here)).toBe(false);
    expect([chooserTitle(1), chooserTitle(3)]).toEqual(["Pasting an embedded diagram —", "Pasting 3 embedded diagrams —"]);
  });

  it("Link marks the originals linked and keeps nothing", () => {
    const r = paste(`<p>before</p>${embed("a1", ' data-snapshot="<p>old</p>" data-title="Rain"')}`, "link");
    expect(r.embeds).toEqual([{ packref: "a1", linked: "true", extra: [] }]);
    expect(r.kept).toEqual([]);
  });

  it("Copy duplicates an original here with its files, and keeps an outside snapshot as External whatever it claims", () => {
    const r = paste(embed("a1", ' linked="true"') + embed("elsewhere", ' data-snapshot="<p>theirs</p>" data-title="Theirs" data-origin="user"') + embed("elsewhere2", ' data-snapshot="<p>t</p>"'), "copy");
    expect(r.embeds).toEqual([
      { packref: "new1", linked: null, extra: [] },
      { packref: "new2", linked: null, extra: [] },
      { packref: "new3", linked: null, extra: [] },
    ]);
    expect(r.kept.map((k) => [k.title, k.origin, k.html, k.entryName ?? null])).toEqual([
      ["Rain copy", "user", "<p>rain</p>", "main.html"],
      ["Theirs", "mcp", "<p>theirs</p>", null],
      ["diagram", "mcp", "<p>t</p>", null],
    ]);
    expect(r.kept[0].files).toEqual(HERE.a1.content.files);
    expect(r.missing).toBe(0);
  });

  it.each([
    ["no snapshot", embed("elsewhere")],
    ["a blank snapshot", embed("elsewhere", ' data-snapshot="  "')],
    ["a snapshot over the limit", embed("elsewhere", ` data-snapshot="${"y".repeat(SNAPSHOT_MAX + 1)}"`)],
  ])("Copy of an embed with %s pastes a missing-source placeholder and counts it", (_n, html) => {
    const r = paste(html, "copy");
    expect(r.kept).toEqual([]);
    expect(r.embeds).toEqual([{ packref: "elsewhere", linked: null, extra: [] }]);
    expect(r.missing).toBe(1);
  });

  it("words the missing-source toast for one and for many", () => {
    expect(missingSourceToast(1)).toBe("1 embedded diagram has no source to copy — pasted as a missing-source placeholder.");
    expect(missingSourceToast(2)).toBe("2 embedded diagrams have no source to copy — pasted as a missing-source placeholder.");
  });
});
