// Everything around the document body: the bar, the find bar, the pages with
// their bands, comments, the assistant's popovers and the dialogs. It owns
// the editor-side state of these and installs the key handlers they need.

import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { Editor } from "@tiptap/core";
import { dispatchDomAction, acted, noop, onDomAction, tell } from "../../core/actionBus";
import { toast } from "../../core/toast";
import { getActiveImageAdapter } from "../../ai/images";
import { addPack, commitPack, navigateTo, setDocChrome, setPageSetup, useWorkspaceStore } from "../../store/workspaceStore";
import type { Page } from "../../store/schema";
import { normalizeChrome, normalizePageSetup } from "../format";
import { FormatBar } from "./Bar";
import { FindBar } from "./FindBar";
import { ChromeDialog, ImageGenDialog, PageSetupDialog } from "./Dialogs";
import { CommentInput, CommentSidebar, CommentThread, type Box } from "./CommentViews";
import { PageOverlay, usePageLayout } from "./Pages";
import { PasteBanner, RewritePopover, SlashMenu } from "./Popovers";
import { hasPastedEmbeds, linkAllowed, missingSourceToast, readPastedEmbeds, resolveEmbedPaste } from "../../artifacts/pages/embedClipboard";
import { EmbedPasteChooser } from "../../artifacts/pages/EmbedPasteChooser";
import { findPrefill } from "./find";
import { insertBlock, insertImage, insertTableOfContents, setFontFamily, setFontSize, type PickImage } from "./blocks";
import { setChromeHandlers, showGhost } from "./chrome";
import { addComment, collabUser, pageComments, writeBackRanges, type Comment } from "./comments";
import { commentHighlights, setCommentHighlights, setKept } from "./ranges";
import { DOC_SYSTEM_PROMPT, slashMatches, type SlashCommand } from "./contract";
import { answerBlocks, collect, indexPrompt, INDEX_SYSTEM, inlineRewrite, NO_PROVIDER, offerBanner, offersReformat, panelPrompt, parseReview, quoteRange, reformatPaste, REVIEW_AUTHOR, REVIEW_SYSTEM, SentenceCompletion } from "./assistant";
import { getActiveAdapter } from "./model";
import { docNavigation } from "./navigation";
import { registerNavigationProvider } from "../../actions/navProvider";
import { CollabControls, useCollabBinding } from "./collab/Collab";

/** Reads a chosen picture file as a data URL. */
export const pickImageFile: PickImage = () =>
  new Promise((resolve) => {
    const input = document.createElement("input");
    input.type = "file";
    input.accept = "image/*";
    input.onchange = () => {
      const f = input.files?.[0];
      if (!f) return resolve(null);
      const r = new FileReader();
      r.onload = () => resolve(typeof r.result === "string" ? r.result : null);
      r.onerror = () => resolve(null);
      r.readAsDataURL(f);
    };
    input.click();
  });

const readAsDataUrl = (f: File) =>
  new Promise<string | null>((resolve) => {
    const r = new FileReader();
    r.onload = () => resolve(typeof r.result === "string" ? r.result : null);
    r.onerror = () => resolve(null);
    r.readAsDataURL(f);
  });

function selectionBox(editor: Editor): Box {
  try {
    const a = editor.view.coordsAtPos(editor.state.selection.from);
    const b = editor.view.coordsAtPos(editor.state.selection.to);
    return { left: a.left, top: a.top, bottom: b.bottom };
  } catch {
    return { left: 40, top: 80, bottom: 100 };
  }
}

const reason = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface PageMetrics { pageHeight: number; count: number }

type ChromeProps = { editor: Editor; page: Page; readOnly: boolean; body: HTMLElement | null; metrics: (m: PageMetrics) => void; children: ReactNode };

// A keystroke changes the page's content, which nothing here draws: only these props redraw the surroundings.
const sameChrome = (a: ChromeProps, b: ChromeProps) =>
  a.editor === b.editor && a.readOnly === b.readOnly && a.body === b.body && a.page.id === b.page.id && a.page.title === b.page.title && a.page.docChrome === b.page.docChrome && a.page.pageSetup === b.page.pageSetup;

export const EditorChrome = memo(function EditorChrome(p: ChromeProps) {
  const { editor, page, readOnly } = p;
  const pageId = page.id;
  const [find, setFind] = useState<{ prefill: string; withReplace: boolean; n: number } | null>(null);
  const [dialog, setDialog] = useState<"setup" | "chrome" | "imagegen" | null>(null);
  const [adding, setAdding] = useState<{ box: Box; from: number; to: number; text: string } | null>(null);
  const [thread, setThread] = useState<{ id: string; box: Box } | null>(null);
  const [sidebar, setSidebar] = useState(false);
  const [rewrite, setRewrite] = useState<{ box: Box; from: number; to: number } | null>(null);
  const [paste, setPaste] = useState<{ from: number; to: number; text: string } | null>(null);
  const [embedPaste, setEmbedPaste] = useState<{ html: string; count: number; canLink: boolean } | null>(null);
  const [slash, setSlash] = useState<{ box: Box; items: SlashCommand[]; active: number } | null>(null);
  const [streaming, setStreaming] = useState<string | null>(null);
  const slashRef = useRef(slash);
  slashRef.current = slash;
  const comments = useWorkspaceStore((s) => s.comments);
  const mine = pageComments(pageId);
  const chrome = useMemo(() => normalizeChrome(page.docChrome), [page.docChrome]);
  const setup = normalizePageSetup(page.pageSetup);
  const layout = usePageLayout(editor, p.body, page.pageSetup);
  const peers = useCollabBinding(editor, pageId);
  useEffect(() => {
    p.metrics({ pageHeight: layout?.pageHeight ?? 0, count: layout?.count ?? 1 });
  }, [layout, p]);

  // ---- comments painted from the list, moved ranges written back
  useEffect(() => {
    setCommentHighlights(editor, pageComments(pageId).filter((c) => !c.resolved && c.to > c.from).map((c) => ({ id: c.id, from: c.from, to: c.to })));
  }, [editor, pageId, comments]);
  useEffect(() => {
    const onTr = ({ transaction }: { transaction: import("@tiptap/pm/state").Transaction }) => {
      if (!transaction.docChanged) return;
      // Content loaded from outside is repainted from the stored ranges, never written back.
      if (transaction.getMeta("halm-outside")) {
        setCommentHighlights(editor, pageComments(pageId).filter((c) => !c.resolved && c.to > c.from).map((c) => ({ id: c.id, from: c.from, to: c.to })));
        return;
      }
      writeBackRanges(pageId, commentHighlights(editor));
    };
    editor.on("transaction", onTr);
    return () => {
      editor.off("transaction", onTr);
    };
  }, [editor, pageId]);

  const openComment = useCallback(() => {
    const { from, to, empty } = editor.state.selection;
    if (empty) return;
    setAdding({ box: selectionBox(editor), from, to, text: editor.state.doc.textBetween(from, to, " ") });
  }, [editor]);

  // ---- clicks on painted comments
  useEffect(() => {
    const dom = editor.view.dom;
    const click = (e: MouseEvent) => {
      const el = (e.target as HTMLElement | null)?.closest?.("[data-comment-id]") as HTMLElement | null;
      if (!el) return;
      const id = el.getAttribute("data-comment-id")!;
      const r = el.getBoundingClientRect();
      setThread((t) => (t?.id === id ? null : { id, box: { left: r.left, top: r.top, bottom: r.bottom } }));
    };
    dom.addEventListener("click", click);
    return () => dom.removeEventListener("click", click);
  }, [editor]);

  // ---- a comment picked from the left panel: its words selected and in view, its thread open
  useEffect(
    () =>
      onDomAction<{ id?: string }>("halm:comment-focus", (ev) => {
        const c = pageComments(pageId).find((x) => x.id === ev.detail?.id);
        if (!c) return noop("no such comment on this page");
        const size = editor.state.doc.content.size;
        const from = Math.max(0, Math.min(c.from, size));
        const to = Math.max(from, Math.min(c.to, size));
        editor.chain().focus().setTextSelection({ from, to }).scrollIntoView().run();
        const at = editor.view.coordsAtPos(from);
        setThread({ id: c.id, box: { left: at.left, top: at.top, bottom: at.bottom } });
        return acted("selected the comment");
      }),
    [editor, pageId],
  );

  // ---- AI review
  const aiReview = useCallback(async () => {
    const text = editor.getText({ blockSeparator: "\n" }).trim();
    if (!text) return toast("This page is empty — write some content first.", 4000);
    const adapter = getActiveAdapter();
    if (!adapter) return toast(NO_PROVIDER, 3500);
    toast("AI Review is reading the page…", 2500);
    let answer: string;
    try {
      answer = await collect(adapter, REVIEW_SYSTEM, `Review the following page:\n\n${text.slice(0, 4000)}`, 2048);
    } catch (e) {
      return toast(`AI review failed: ${reason(e)}`, 4000);
    }
    const items = parseReview(answer);
    if (!items) return toast("AI review failed — could not parse response.", 4000);
    for (const it of items) {
      const r = quoteRange(editor, it.quote);
      addComment({ pageId, anchorText: it.quote, from: r.from, to: r.to, text: it.comment, author: { ...REVIEW_AUTHOR } });
    }
    setSidebar(true);
  }, [editor, pageId]);

  // ---- book index
  const generateIndex = useCallback(async () => {
    const s = useWorkspaceStore.getState();
    const pages = (s as unknown as { items?: string[] }).items?.map((id) => s.packs[id]).filter(Boolean) ?? Object.values(s.packs);
    const prompt = indexPrompt(pages, String((s as unknown as { bookTitle?: string }).bookTitle ?? page.title));
    if (typeof prompt !== "string") return toast(prompt.error, 4000);
    const adapter = getActiveAdapter();
    if (!adapter) return toast(NO_PROVIDER, 3500);
    setStreaming("");
    try {
      const answer = await collect(adapter, INDEX_SYSTEM, prompt, 4096, (soFar) => setStreaming(soFar));
      if (!answer.trim()) throw new Error("Index generation failed");
      const id = addPack("doc", undefined, undefined, "Book Index");
      commitPack(id, { type: "doc", content: answerBlocks(answer) }, "generate-index");
      navigateTo(id);
    } catch (e) {
      toast(reason(e) || "Index generation failed", 5000);
    } finally {
      setStreaming(null);
    }
  }, [page.title]);

  const generateImage = useCallback(
    async (prompt: string) => {
      const img = getActiveImageAdapter();
      if (!img) return toast("Image gen failed: no image provider configured", 5000);
      toast(`Generating image: ${prompt}…`, 3000);
      try {
        insertImage(editor, await img.adapter.generate(prompt));
      } catch (e) {
        toast(`Image gen failed: ${reason(e)}`, 5000);
      }
    },
    [editor],
  );

  const runDirect = useCallback(
    async (prompt: string, system: string) => {
      const adapter = getActiveAdapter();
      if (!adapter) return toast(NO_PROVIDER, 3500);
      try {
        const answer = (await collect(adapter, system, prompt, 2048)).trim();
        if (!answer) return toast("AI returned empty result.", 2500);
        const blocks = answerBlocks(answer);
        if (blocks.length) editor.chain().focus().insertContent(blocks as never).run();
      } catch (e) {
        toast(reason(e), 4000);
      }
    },
    [editor],
  );

  // ---- the document's actions (panel, slash commands, contract callers)
  const runAction = useCallback(
    (id: string): boolean => {
      if (id === "ai-review") return void aiReview(), true;
      if (id === "pack.generate_index") return void generateIndex(), true;
      if (id === "doc.insert_toc") {
        if (insertTableOfContents(editor) === 0) toast("Add headings first — the table of contents lists them.", 3000);
        return true;
      }
      if (id === "templates") return dispatchDomAction("halm:open-templates", {}), true;
      if (id === "insert-ai-image") return setDialog("imagegen"), true;
      if (id.startsWith("insert-ai-image:")) return void generateImage(id.slice("insert-ai-image:".length)), true;
      if (id.startsWith("font-family:")) return setFontFamily(editor, id.slice(12));
      if (id.startsWith("font-size:")) return setFontSize(editor, id.slice(10));
      if (id === "doc-chrome") return setDialog("chrome"), true;
      if (id === "insert-image") return insertBlock(editor, "image", pickImageFile);
      if (["math", "equation", "columns", "columns3", "columns4"].includes(id)) return insertBlock(editor, id);
      const { from, to } = editor.state.selection;
      const req = panelPrompt(id, editor.state.doc.textBetween(from, to, " "), editor.getText({ blockSeparator: "\n" }));
      if (!req) return false;
      if ("error" in req) return toast(req.error, 3000), true;
      const out = dispatchDomAction("halm:run-prompt", { prompt: req.prompt, selection: req.context, system: req.system, displayLabel: id }, { broadcast: true });
      // Without a prompt runner on the page the action asks the model itself and the answer lands at the cursor.
      if (out.kind === "unhandled") void runDirect(req.prompt, req.system ?? DOC_SYSTEM_PROMPT);
      return true;
    },
    [editor, aiReview, generateIndex, generateImage, runDirect],
  );

  useEffect(() => {
    const off = onDomAction<{ id?: string; pageId?: string }>("halm:doc-action", (ev) => {
      const d = ev.detail ?? {};
      if (d.pageId && d.pageId !== pageId) return undefined;
      if (readOnly) return tell("This page is read-only.");
      const id = typeof d.id === "string" ? d.id : "";
      return runAction(id) ? acted(id) : noop(`unknown document action: ${id}`);
    });
    return off;
  }, [pageId, readOnly, runAction]);

  useEffect(() => registerNavigationProvider(docNavigation(editor)), [editor]);

  // ---- slash commands
  const pickSlash = useCallback(
    (c: SlashCommand) => {
      const $from = editor.state.selection.$from;
      editor.chain().deleteRange({ from: $from.start(), to: $from.end() }).run();
      setSlash(null);
      if ("block" in c.effect) insertBlock(editor, c.effect.block, pickImageFile);
      else if ("imageGeneration" in c.effect) setDialog("imagegen");
      else runAction(c.effect.action);
    },
    [editor, runAction],
  );
  useEffect(() => {
    const onTr = () => {
      const { $from, empty } = editor.state.selection;
      const text = $from.parent.textContent;
      if (!editor.isEditable || !empty || $from.parent.type.name !== "paragraph" || $from.parentOffset !== text.length || !/^\/[a-z0-9]*$/i.test(text)) {
        if (slashRef.current) setSlash(null);
        return;
      }
      const items = slashMatches(text);
      setSlash((s) => ({ box: selectionBox(editor), items, active: Math.min(s?.active ?? 0, Math.max(0, items.length - 1)) }));
    };
    editor.on("transaction", onTr);
    return () => {
      editor.off("transaction", onTr);
    };
  }, [editor]);

  // ---- sentence completion and the key handlers
  const completion = useRef<SentenceCompletion | null>(null);
  useEffect(() => {
    const sc = new SentenceCompletion(editor, getActiveAdapter, (g) => showGhost(editor, g));
    completion.current = sc;
    const changed = () => !readOnly && sc.changed();
    const active = () => sc.activity();
    const dismiss = () => sc.dismiss();
    editor.on("selectionUpdate", changed);
    editor.on("update", changed);
    editor.on("blur", dismiss);
    // The view is gone by the time a parent's unmount has destroyed the editor.
    const dom = editor.view.dom;
    dom.addEventListener("keydown", active, true);
    dom.addEventListener("mousedown", active, true);
    const scroller = dom.closest(".doc-scroll");
    scroller?.addEventListener("scroll", dismiss);
    return () => {
      sc.stop();
      editor.off("selectionUpdate", changed);
      editor.off("update", changed);
      editor.off("blur", dismiss);
      dom.removeEventListener("keydown", active, true);
      dom.removeEventListener("mousedown", active, true);
      scroller?.removeEventListener("scroll", dismiss);
    };
  }, [editor, readOnly]);

  useEffect(() => {
    setChromeHandlers(editor, {
      find: (withReplace) => setFind((f) => ({ prefill: findPrefill(editor), withReplace, n: (f?.n ?? 0) + 1 })),
      rewrite: () => {
        if (readOnly) return;
        const { from, to } = editor.state.selection;
        setRewrite({ box: selectionBox(editor), from, to });
      },
      acceptGhost: () => completion.current?.accept() ?? false,
      dismissGhost: () => completion.current?.dismiss(),
      slashKey: (key) => {
        const s = slashRef.current;
        if (!s || !s.items.length) return false;
        if (key === "Escape") setSlash(null);
        else if (key === "ArrowDown") setSlash({ ...s, active: (s.active + 1) % s.items.length });
        else if (key === "ArrowUp") setSlash({ ...s, active: (s.active - 1 + s.items.length) % s.items.length });
        else if (key === "Enter") pickSlash(s.items[s.active]);
        return true;
      },
      paste: (event) => {
        if (readOnly) return false;
        const items = Array.from(event.clipboardData?.items ?? []);
        const html = event.clipboardData?.getData("text/html") ?? "";
        if (hasPastedEmbeds(html)) {
          const embeds = readPastedEmbeds(html);
          if (embeds.length) {
            setEmbedPaste({ html, count: embeds.length, canLink: linkAllowed(embeds) });
            return true;
          }
        }
        const image = items.find((i) => i.kind === "file" && i.type.startsWith("image/"));
        if (image) {
          const f = image.getAsFile();
          if (f) {
            void readAsDataUrl(f).then((src) => src && insertImage(editor, src));
            return true;
          }
        }
        const text = event.clipboardData?.getData("text/plain") ?? "";
        if (!html && offersReformat(text)) {
          // The pasted range is known once the paste has landed.
          setTimeout(() => {
            const to = editor.state.selection.from;
            setPaste({ from: Math.max(0, to - text.length), to, text });
          }, 0);
        }
        return false;
      },
    });
  }, [editor, readOnly, pickSlash]);

  const runRewrite = (instruction: string) => {
    if (!rewrite) return;
    void inlineRewrite(editor, rewrite, instruction, getActiveAdapter()).then((n) => toast(n.text, n.ms));
  };
  const runReformat = () => {
    if (!paste) return;
    const r = paste;
    setPaste(null);
    void reformatPaste(editor, r, getActiveAdapter()).then((n) => toast(n.text, n.ms));
  };
  const threadComment: Comment | undefined = thread ? mine.find((c) => c.id === thread.id) : undefined;

  return (
    <div className={`doc-editor-chrome${sidebar ? " with-sidebar" : ""}`}>
      <div className="doc-sticky">
      <div className="doc-bar-row">
        <FormatBar
          editor={editor}
          readOnly={readOnly}
          hasChrome={!!chrome}
          hasSetup={!!setup}
          onChrome={() => setDialog("chrome")}
          onSetup={() => setDialog("setup")}
          onComment={openComment}
          pickImage={pickImageFile}
        />
        <CollabControls peers={peers} />
        <button type="button" className="doc-bar-btn doc-comments-toggle" aria-pressed={sidebar} onClick={() => setSidebar(!sidebar)} title="Comments">
          Comments{mine.filter((c) => !c.resolved).length ? ` (${mine.filter((c) => !c.resolved).length})` : ""}
        </button>
      </div>
      {find && <FindBar editor={editor} prefill={find.prefill} withReplace={find.withReplace} openCount={find.n} onClose={() => setFind(null)} />}
      </div>
      {embedPaste && (
        <EmbedPasteChooser
          count={embedPaste.count}
          canLink={embedPaste.canLink}
          onChoose={(choice) => {
            setEmbedPaste(null);
            if (!choice || editor.isDestroyed) return;
            const r = resolveEmbedPaste(embedPaste.html, choice === "link" && embedPaste.canLink ? "link" : "copy");
            editor.chain().focus().insertContent(r.html).run();
            if (r.missing) toast(missingSourceToast(r.missing), 4000);
          }}
        />
      )}
      {paste && <PasteBanner text={offerBanner(paste.text)} onFormat={runReformat} onDismiss={() => setPaste(null)} />}
      {streaming !== null && (
        <div className="doc-streaming" role="status">
          <b>Generating index…</b>
          <pre>{streaming}</pre>
        </div>
      )}
      <div className="doc-page-row">
        <div className={`doc-page${chrome ? " with-bands" : ""}`}>
          {p.children}
          <PageOverlay layout={layout} chrome={chrome} title={page.title} />
        </div>
        {sidebar && (
          <div className="doc-sidebar-col">
            <button type="button" className="doc-bar-btn" onClick={() => void aiReview()} disabled={readOnly}>AI Review</button>
            <CommentSidebar
              comments={mine}
              onClose={() => setSidebar(false)}
              onJump={(c) => {
                if (c.to > c.from && c.to <= editor.state.doc.content.size) editor.chain().focus().setTextSelection({ from: c.from, to: c.to }).scrollIntoView().run();
              }}
            />
          </div>
        )}
      </div>
      {adding && (
        <CommentInput
          box={adding.box}
          anchorText={adding.text}
          onCancel={() => setAdding(null)}
          onSubmit={(text) => {
            addComment({ pageId, anchorText: adding.text, from: adding.from, to: adding.to, text, author: collabUser() });
            setAdding(null);
            setKept(editor, null);
          }}
        />
      )}
      {threadComment && thread && <CommentThread c={threadComment} box={thread.box} onClose={() => setThread(null)} />}
      {rewrite && <RewritePopover box={rewrite.box} onRun={runRewrite} onClose={() => setRewrite(null)} />}
      {slash && <SlashMenu box={slash.box} items={slash.items} active={slash.active} onPick={pickSlash} />}
      {dialog === "setup" && <PageSetupDialog stored={page.pageSetup} onApply={(v) => setPageSetup(pageId, v)} onClose={() => setDialog(null)} />}
      {dialog === "chrome" && <ChromeDialog stored={page.docChrome} onApply={(v) => setDocChrome(pageId, v)} onClose={() => setDialog(null)} />}
      {dialog === "imagegen" && <ImageGenDialog onGenerate={(prompt) => void generateImage(prompt)} onClose={() => setDialog(null)} />}
    </div>
  );
}, sameChrome);
