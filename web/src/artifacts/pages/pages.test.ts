import { describe, expect, it } from "vitest";

import { EXPORT_MARKER, buildArtifactExport, skippedMediaNotice, takeText, withTakes, type ArtifactContent } from "./content";
import { videoPlan } from "./video";

const art = (html: string, extra: Partial<ArtifactContent> = {}): ArtifactContent => ({ kind: "html-artifact", html, ...extra });

describe("versions", () => {
  const chain = (texts: string[]) => {
    let c = art(texts[0]);
    let t = 0;
    for (const next of texts.slice(1)) c = withTakes(c, { ...art(next), takes: undefined }, ++t);
    return c;
  };
  const texts = (c: ArtifactContent) => (c.takes ?? []).map(takeText);

  it.each([
    ["the sixth change drops the oldest take", ["v1", "v2", "v3", "v4", "v5", "v6", "v7"], ["v6", "v5", "v4", "v3", "v2"]],
    ["an unchanged write adds none", ["v1", "v1", "v2", "v2"], ["v1"]],
    ["a revert keeps one take per text", ["a", "b", "a", "b"], ["a", "b"]],
  ])("%s", (_n, seq, want) => expect(texts(chain(seq))).toEqual(want));

  it("keeps takes of site files that changed, were removed or became media", () => {
    const old = art("x", { files: { "a.css": { kind: "text", text: "a{}" }, "b.js": { kind: "text", text: "b()" }, "c.js": { kind: "text", text: "c()" } } });
    const next = withTakes(old, art("x", { files: { "a.css": { kind: "text", text: "a{color:red}" }, "c.js": { kind: "text", text: "c()" } } }));
    expect(next.takes).toBeUndefined();
    expect(next.fileTakes!.map((t) => [t.file, takeText(t)])).toEqual([
      ["b.js", "b()"],
      ["a.css", "a{}"],
    ]);
  });
});

describe("export", () => {
  const hash = "a".repeat(64);
  const gone = "b".repeat(64);
  it("starts with the marker, fences the file to its allowed hosts and inlines media it has", async () => {
    const out = await buildArtifactExport(
      art(`<!doctype html><html><head><title>x</title></head><body><img src="halm-media:${hash}"><img src="halm-media:${gone}"></body></html>`, { allowedDomains: ["cdn.example.com", "localhost"] }),
      "Sales — Q3 Dashboard!",
      async (h) => (h === hash ? "data:image/png;base64,AAAA" : undefined),
    );
    if ("error" in out) throw new Error(out.error);
    expect(out.html.startsWith(`${EXPORT_MARKER}\n<!doctype html><html><head><meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' https://cdn.example.com;`)).toBe(true);
    expect(out.html).toContain('<img src="data:image/png;base64,AAAA">');
    expect(out.html).toContain(`halm-media:${gone}`);
    expect(out.html).not.toContain("halm-iframe-reporter");
    expect(out.baseName).toBe("sales-q3-dashboard");
    expect(skippedMediaNotice(out.skipped)).toBe(
      "Exported, but image bbbbbbbbbbbb — its bytes are not in this machine's blob store, so it is a broken image in the exported file.",
    );
  });

  it("uses the base policy without hosts, and refuses an artifact with no HTML", async () => {
    const out = await buildArtifactExport(art("<p>x</p>"), "", async () => undefined);
    if ("error" in out) throw new Error(out.error);
    expect(out.html).toContain(`content="default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval'; style-src 'unsafe-inline'; img-src data: blob:; form-action 'none'"`);
    expect(out.baseName).toBe("artifact");
    expect(await buildArtifactExport(art("   "), "t", async () => undefined)).toEqual({ error: "this artifact page has no generated HTML to export yet" });
  });
});

describe("video URLs", () => {
  it.each([
    ["https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=10", { kind: "frame", url: "https://www.youtube.com/embed/dQw4w9WgXcQ?rel=0" }],
    ["https://youtu.be/dQw4w9WgXcQ?si=x", { kind: "frame", url: "https://www.youtube.com/embed/dQw4w9WgXcQ?rel=0" }],
    ["https://vimeo.com/76979871", { kind: "frame", url: "https://player.vimeo.com/video/76979871" }],
    ["https://vimeo.com/channels/staff", { kind: "none" }],
    ["https://cdn.example.com/clip.MP4", { kind: "file", url: "https://cdn.example.com/clip.MP4" }],
    ["javascript:alert(1)//x.mp4", { kind: "none" }],
    ["data:video/mp4;base64,AAAA", { kind: "none" }],
    ["https://www.youtube.com/watch?v=%22%3E%3Cscript%3E", { kind: "none" }],
    ["https://www.dailymotion.com/video/x7", { kind: "none" }],
  ])("%s", (src, want) => expect(videoPlan(src)).toEqual(want));
});

describe("keeping", () => {
  it("refuses HTML that is only injected support", async () => {
    const { keepArtifactPack } = await import("./keep");
    const { injectRenderSupport } = await import("../render");
    const onlySupport = injectRenderSupport("", { renderToken: "r1" });
    expect(onlySupport).toContain("halm-iframe-reporter");
    expect(keepArtifactPack({ html: onlySupport, title: "x" })).toEqual({ ok: false, error: "Nothing to keep — this artifact has no HTML." });
  });

  it.each([
    ["lands through it and keeps the page", "landed" as const, true],
    ["takes the new page away again when it refuses", { refused: "(not now)" }, false],
    ["takes the new page away again on another verdict", "stale-parent" as const, false],
  ])("a keep with a landing %s", async (_n, answer, kept) => {
    const { freshWorkspace } = await import("../../test/workspace");
    const { useWorkspaceStore, commitPack } = await import("../../store/workspaceStore");
    const { keepArtifactPackThrough } = await import("./keep");
    freshWorkspace();
    const before = Object.keys(useWorkspaceStore.getState().packs);
    const r = await keepArtifactPackThrough({ html: "<p>hi</p>", title: "Hi" }, "run-1", async (id, content) => {
      expect(content.html).toBe("<p>hi</p>");
      return answer === "landed" ? commitPack(id, content, "agent-write", { parent: "none", created: true, runId: "run-1" }) : answer;
    });
    const after = Object.keys(useWorkspaceStore.getState().packs);
    if (kept) {
      expect(r.ok).toBe(true);
      const id = (r as { packId: string }).packId;
      expect(after).toEqual([...before, id]);
      expect(useWorkspaceStore.getState().packs[id]).toMatchObject({ canvasType: "artifact", title: "Hi", content: { html: "<p>hi</p>" } });
    } else {
      expect(r).toEqual({ ok: false, error: typeof answer === "object" ? "(not now)" : "Could not create an artifact pack in this workspace." });
      expect(after).toEqual(before);
    }
  });
});

describe("kept titles", () => {
  it("are cleaned like every new page's: Markdown out, \"Artifact\" when empty, \" (2)\" beside a taken title", async () => {
    const { freshWorkspace } = await import("../../test/workspace");
    const { useWorkspaceStore } = await import("../../store/workspaceStore");
    const { keepArtifactPack } = await import("./keep");
    freshWorkspace();
    const titleOf = (title: string) => {
      const r = keepArtifactPack({ html: "<p>x</p>", title });
      if (!r.ok) throw new Error(r.error);
      return useWorkspaceStore.getState().packs[r.packId].title;
    };
    expect(titleOf("## **Rainfall** chart")).toBe("Rainfall chart");
    expect(titleOf("Rainfall chart")).toBe("Rainfall chart (2)");
    expect(titleOf("   ")).toBe("Artifact");
    const long = titleOf(`${"word ".repeat(30)}end`);
    expect(long.length).toBeLessThanOrEqual(81);
    expect(long.endsWith("…")).toBe(true);
  });
});

describe("versions on every store write", () => {
  it("keeps the replaced HTML as a take whoever writes, once when the writer kept it too, and not on a restore", async () => {
    const { freshWorkspace } = await import("../../test/workspace");
    const { useWorkspaceStore, commitPack } = await import("../../store/workspaceStore");
    const { installArtifactVersions, keepArtifactPack } = await import("./keep");
    freshWorkspace();
    installArtifactVersions();
    const r = keepArtifactPack({ html: "<p>one</p>", title: "V" });
    if (!r.ok) throw new Error(r.error);
    const stored = () => useWorkspaceStore.getState().packs[r.packId].content as ArtifactContent;
    const takes = () => (stored().takes ?? []).map(takeText);

    // A plain user edit (the Network chip, say) that knows nothing of takes.
    expect(commitPack(r.packId, { ...stored(), html: "<p>two</p>", takes: undefined }, "user-edit")).toBe("landed");
    expect(takes()).toEqual(["<p>one</p>"]);
    // A writer that already kept the take adds no second one.
    expect(commitPack(r.packId, withTakes(stored(), { ...stored(), html: "<p>three</p>" }), "agent-write")).toBe("landed");
    expect(takes()).toEqual(["<p>two</p>", "<p>one</p>"]);
    // A change of something other than the HTML adds none.
    expect(commitPack(r.packId, { ...stored(), allowedDomains: ["example.com"] }, "user-edit")).toBe("landed");
    expect(takes()).toEqual(["<p>two</p>", "<p>one</p>"]);
    // A restore puts the stored state back exactly.
    const before = art("<p>one</p>");
    expect(commitPack(r.packId, before, "history-restore")).toBe("landed");
    expect(stored()).toEqual(before);
  });
});

describe("project artifacts", () => {
  const deps = () => {
    const calls: string[] = [];
    const files: Record<string, string | Uint8Array> = {};
    return {
      calls,
      files,
      d: {
        writeText: async (_f: string, rel: string, text: string) => void (files[rel] = text),
        writeBytes: async (_f: string, rel: string, b: Uint8Array) => void (files[rel] = b),
        history: async (_f: string, ev: string) => void calls.push(ev),
        capture: async () => ({ ok: true as const, pngBase64: "iVBORw0KGgo=" }),
        now: () => 1000,
      },
    };
  };

  it("writes the marked file under artifacts/, a snapshot beside it and a history record", async () => {
    const { writeProjectArtifact } = await import("./project");
    const t = deps();
    const r = await writeProjectArtifact({ folder: "/p", sectionId: "s-2", title: "Tide Tables & Charts", html: "<!doctype html><html><body><p>x</p></body></html>" }, t.d);
    if (!r.ok) throw new Error(r.error);
    expect(r.file).toMatch(/^artifacts\/s-2-tide-tables-charts-[0-9a-f]{8}\.html$/);
    expect(r.png).toBe(r.file.replace(/\.html$/, ".png"));
    expect(String(t.files[r.file]).startsWith("<!-- halm:artifact -->\n<!doctype html>")).toBe(true);
    expect(t.files[r.png!]).toEqual(new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
    expect(JSON.parse(t.calls[0])).toEqual({ type: "section.artifact.written", at: 1000, sectionId: "s-2", file: r.file, png: r.png, title: "Tide Tables & Charts", bytes: r.bytes });
  });

  it.each([
    [{ sectionId: "s1", html: " " }, "the artifact has no document — pass the complete HTML"],
    [{ sectionId: "s1", html: "x".repeat(2_000_001) }, "the artifact is 2000001 characters, over the 2000000 limit"],
    [{ sectionId: "../evil", html: "<p>x</p>" }, '"../evil" is not a plain section id (letters, digits, "-" and "_")'],
    [{ sectionId: "a/b", html: "<p>x</p>" }, '"a/b" is not a plain section id (letters, digits, "-" and "_")'],
  ])("refuses %#", async (input, error) => {
    const { writeProjectArtifact } = await import("./project");
    const t = deps();
    expect(await writeProjectArtifact({ folder: "/p", title: "t", ...input }, t.d)).toEqual({ ok: false, error });
    expect(Object.keys(t.files)).toEqual([]);
  });

  it("records a snapshot that failed instead of failing the write", async () => {
    const { writeProjectArtifact } = await import("./project");
    const t = deps();
    t.d.capture = async () => ({ ok: false as const, kind: "timeout" as const, reason: "the capture frame did not report within 12000 ms" }) as never;
    const r = await writeProjectArtifact({ folder: "/p", sectionId: "s1", title: "", html: "<p>x</p>" }, t.d);
    expect(r).toMatchObject({ ok: true, png: null, snapshotFailure: "timeout: the capture frame did not report within 12000 ms" });
    expect(r.ok && r.file).toMatch(/^artifacts\/s1-piece-[0-9a-f]{8}\.html$/);
  });
});
