// The rich document editor for pages of kind "doc". It opens the stored body
// under the format's rules, reports the user's edits as commits based on the
// generation it last applied (so typing on stale content cannot overwrite a
// newer write), takes outside writes in without echoing them, and answers the
// document page events.

import { useEffect, useRef, useState } from "react";
import { Editor } from "@tiptap/core";
import { Node as PMNode } from "@tiptap/pm/model";
import "katex/dist/katex.min.css";
import "./doc.css";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { toast } from "../core/toast";
import { openExternalOrReport } from "../connections";
import { noteCanvasEdit, registerEditorHistory } from "../canvas/edits";
import type { CanvasHandle, CanvasProps } from "../canvas/registry";
import { offerCanvasHandle } from "../canvas/active";
import { takeTitleFocus } from "../ops/navigate";
import { restoreMedia } from "../store/media";
import { activeWorkspaceId } from "../store/workspaceIndex";
import { commitPack, generationOf, isPlaceholder, renamePack, useWorkspaceStore } from "../store/workspaceStore";
import { SAMPLE_STORY } from "./sampleStory";
import { canStep, historyStep } from "./editor/collab/room";
import { emptyDoc, isDocument, isEmptyDoc, safeHref, type DocJson } from "./format";
import { docExtensions, repairMarks } from "./schema";
import { installDocEvents, setContentQuiet } from "./editor/events";
import { getActiveAdapter } from "./editor/model";
import { assignNodeIds, MathDecorations, NodeIds, PaintedRanges } from "./editor/plugins";
import { editorViews } from "./editor/views";
import { TabIndent } from "./editor/keys";
import { FindReplace } from "./editor/find";
import { CommentHighlights, KeptSelection } from "./editor/ranges";
import { EditorChromeKeys } from "./editor/chrome";
import { EmbedClipboard } from "../artifacts/pages/embedClipboard";
import { CodeBlockTools } from "./editor/codeTools";
import { EditorChrome, pickImageFile, type PageMetrics } from "./editor/EditorChrome";
import { docHandleOps } from "./editor/handleOps";
import "./editor/editor.css";
import { publishHandle } from "./handle";
import { docJson } from "./editor/docJson";

const log = areaLogger("doc-canvas");

/** Whether the editor already shows this content (the stored form may leave defaults out). */
function sameAsEditor(editor: Editor, content: unknown): boolean {
  try {
    return JSON.stringify(PMNode.fromJSON(editor.schema, content as never).toJSON()) === JSON.stringify(docJson(editor.state.doc));
  } catch {
    return false;
  }
}

/** The stored body as the editor opens it: a malformed body opens as the empty document. */
export function editorContentOf(page: { id: string; content: unknown; media?: Record<string, string> }): { doc: DocJson; malformed: boolean } {
  if (!isDocument(page.content)) {
    const malformed = page.content !== undefined && page.content !== null;
    return { doc: malformed ? SAMPLE_STORY : emptyDoc(), malformed };
  }
  // Unsafe values (colours, fonts, links) are dropped here too, not only when rendered.
  return { doc: repairMarks(restoreMedia(page.content, page.media ?? {}) as DocJson).doc, malformed: false };
}

/** Creates the editor with this system's schema and editor-only behaviour (also used headless in tests). */
export function createDocEditor(opts: { element?: HTMLElement; content: unknown; pageId: () => string; editable?: boolean }): Editor {
  return new Editor({
    element: opts.element,
    extensions: [...docExtensions({ undo: true, views: editorViews(opts.pageId, (m) => toast(m, 4000)) }), NodeIds, MathDecorations, PaintedRanges, TabIndent, FindReplace, KeptSelection, CommentHighlights, EditorChromeKeys, EmbedClipboard, CodeBlockTools],
    content: opts.content as never,
    editable: opts.editable ?? true,
    // Nothing here listens for deleted content; left on, the editor would map
    // every keystroke's steps over the whole document again after it.
    enableCoreExtensions: { delete: false },
    editorProps: {
      attributes: { class: "doc-body", "aria-label": "Document", spellcheck: "true", "data-gramm": "false" },
      handleDOMEvents: {
        click: (_view, ev) => {
          const a = (ev.target as HTMLElement | null)?.closest?.("a[href]");
          if (!a) return false;
          // Links never navigate the page; they open outside through the shell.
          ev.preventDefault();
          if (!(ev.ctrlKey || ev.metaKey) && _view.editable) return true;
          const href = safeHref(a.getAttribute("href"));
          // tel: goes to the opener too, which refuses it with its one notice.
          if (/^(https?|mailto|tel):/i.test(href)) void openExternalOrReport(href);
          return true;
        },
      },
    },
  });
}

export function DocumentCanvas({ page, readOnly }: CanvasProps) {
  const pageId = page.id;
  const title = useRef<HTMLInputElement>(null);
  const pageRef = useRef(pageId);
  pageRef.current = pageId;
  const readOnlyRef = useRef(readOnly);
  const readOnlyProp = useRef(readOnly);
  readOnlyProp.current = readOnly;
  const hydrated = page.content !== undefined && !isPlaceholder(pageId);
  const [editor] = useState(() => {
    const { doc } = editorContentOf(page);
    // The editor lives in its own element, mounted at once, which the body host adopts.
    const element = document.createElement("div");
    element.className = "doc-editor";
    return createDocEditor({ element, content: hydrated ? doc : emptyDoc(), pageId: () => pageRef.current, editable: false });
  });
  const [body, setBody] = useState<HTMLElement | null>(null);
  const metrics = useRef<PageMetrics>({ pageHeight: 0, count: 1 });
  // `lastJson` is the text of the last content this editor reported or took in, made from
  // `lastObj` only when a comparison needs it (stringifying a long document on every keystroke is costly).
  const state = useRef({ applied: generationOf(pageId), suppress: 0, hydrated: false, reporting: false, lastJson: "" as string | null, lastObj: null as unknown });
  const lastJsonOf = () => (state.current.lastJson ??= JSON.stringify(state.current.lastObj));
  readOnlyRef.current = readOnly || !state.current.hydrated;

  const commitIds = () => {
    const s = state.current;
    const json = docJson(editor.state.doc);
    s.lastJson = JSON.stringify(json);
    const v = commitPack(pageId, json, "editor-flush", { capture: { pageId, workspaceId: activeWorkspaceId(), content: json, base: s.applied } });
    if (v === "landed") s.applied = generationOf(pageId);
  };

  /** Loads content from outside without reporting it back as an edit; answers whether ids had to be added. */
  const applyOutside = (change: () => void): boolean => {
    const s = state.current;
    s.suppress++;
    let added = false;
    try {
      change();
      added = assignNodeIds(editor);
    } finally {
      s.suppress--;
    }
    s.applied = generationOf(pageId);
    s.lastJson = JSON.stringify(docJson(editor.state.doc));
    s.lastObj = null;
    return added;
  };

  const hydrate = () => {
    const s = state.current;
    const current = useWorkspaceStore.getState().packs[pageId];
    if (!current || current.content === undefined || isPlaceholder(pageId)) return;
    const { doc, malformed } = editorContentOf(current);
    // The store holding exactly what this editor last reported needs no comparison.
    if (s.hydrated && s.lastObj !== null && current.content === s.lastObj) {
      s.applied = generationOf(pageId);
      return;
    }
    const storedJson = JSON.stringify(current.content);
    if (s.hydrated && (storedJson === lastJsonOf() || sameAsEditor(editor, doc))) {
      s.lastJson = storedJson;
      s.applied = generationOf(pageId);
      return;
    }
    const wasHydrated = s.hydrated;
    const added = applyOutside(() => setContentQuiet(editor, doc));
    s.lastJson = storedJson;
    if (!wasHydrated) {
      s.hydrated = true;
      if (malformed) log.warn(`page ${pageId} holds a body that is not a document; it opens with the sample story`);
      // A valid, non-empty body is reported once it has its block ids.
      s.reporting = !malformed && !isEmptyDoc(doc);
      if (s.reporting && added) commitIds();
      readOnlyRef.current = readOnlyProp.current;
      editor.setEditable(!readOnlyProp.current);
      if (wasHydrated === false && current.content !== page.content) log.info("hydrated late-arriving page content (guarded)");
    } else if (s.reporting && added) commitIds();
  };

  useEffect(() => {
    readOnlyRef.current = readOnly || !state.current.hydrated;
    if (state.current.hydrated) editor.setEditable(!readOnly);
  }, [readOnly, editor]);

  // Stored content: the first arrival hydrates; later outside changes reload.
  useEffect(() => {
    hydrate();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [page.content, hydrated]);

  useEffect(() => {
    const onUpdate = ({ transaction }: { transaction: import("@tiptap/pm/state").Transaction }) => {
      const s = state.current;
      if (s.suppress || !s.hydrated || transaction.getMeta("halm-ids") && !s.reporting) return;
      if (!s.reporting) {
        if (!editor.isFocused) return;
        s.reporting = true;
      }
      const json = docJson(editor.state.doc);
      s.lastObj = json;
      s.lastJson = null;
      if (!transaction.getMeta("halm-ids")) noteCanvasEdit(pageId);
      const v = commitPack(pageId, json, "user-edit", { capture: { pageId, workspaceId: activeWorkspaceId(), content: json, base: s.applied } });
      if (v === "landed") s.applied = generationOf(pageId);
      else if (v === "stale-parent") {
        // A newer write landed under this edit: show it instead of overwriting it.
        log.warn(`edit on ${pageId} was based on generation ${s.applied}; reloading the newer content`);
        s.lastJson = "";
        s.lastObj = null;
        hydrate();
      }
    };
    editor.on("update", onUpdate);
    const onFocus = () => {
      state.current.reporting ||= state.current.hydrated;
    };
    editor.on("focus", onFocus);
    const offEvents = installDocEvents({
      editor,
      pageId: () => pageId,
      readOnly: () => readOnlyRef.current,
      isMain: true,
      applyOutside,
      model: getActiveAdapter,
      artifact: (id) => {
        const p = useWorkspaceStore.getState().packs[id];
        return p && p.canvasType === "artifact" ? { title: p.title } : undefined;
      },
      reload: () => {
        state.current.lastJson = "";
        state.current.lastObj = null;
        hydrate();
      },
    });
    const offHistory = registerEditorHistory(pageId, editor.view.dom, {
      canUndo: () => !readOnlyRef.current && canStep(editor, "undo"),
      canRedo: () => !readOnlyRef.current && canStep(editor, "redo"),
      undo: () => !readOnlyRef.current && historyStep(editor, "undo"),
      redo: () => !readOnlyRef.current && historyStep(editor, "redo"),
    });
    const handle = {
      getText: () => editor.getText({ blockSeparator: "\n" }),
      // A copy of its own: readers outside may change what they get.
      getJson: () => editor.getJSON(),
      getSelection: () => {
        const { from, to } = editor.state.selection;
        return { from, to, text: editor.state.doc.textBetween(from, to, " ") };
      },
      hasSelection: () => !editor.state.selection.empty,
      setContent: (content: unknown, opts?: { external?: boolean }) => {
        // Stored content reaches this editor through its own reload, which knows its own commits;
        // the viewport's echo of a store change is not applied a second time.
        if (opts?.external) return;
        if (!isDocument(content)) {
          log.warn(`setContent on ${pageId} ignored: not a document`);
          return;
        }
        applyOutside(() => setContentQuiet(editor, content));
      },
      ...docHandleOps(editor, { pageHeight: () => metrics.current.pageHeight, pageCount: () => metrics.current.count, element: () => editor.view.dom as HTMLElement }, pickImageFile),
      checkpoint: () => {
        if (!state.current.reporting || readOnlyRef.current) return;
        const json = docJson(editor.state.doc);
        if (JSON.stringify(json) === lastJsonOf()) return;
        const v = commitPack(pageId, json, "checkpoint", { capture: { pageId, workspaceId: activeWorkspaceId(), content: json, base: state.current.applied } });
        if (v === "landed") state.current.applied = generationOf(pageId);
      },
    };
    const offHandle = publishHandle(pageId, handle);
    // The page's handle is also the active canvas's, which the export dialog and canvas tools read.
    // It is offered directly: the viewport's handle slot would push the editor's own commits back
    // into it as outside content and reset its undo history.
    offerCanvasHandle(pageId, "doc", handle as CanvasHandle);
    return () => {
      offerCanvasHandle(pageId, "doc", null);
      editor.off("update", onUpdate);
      editor.off("focus", onFocus);
      offEvents();
      offHistory();
      offHandle();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [editor, pageId]);

  useEffect(() => () => editor.destroy(), [editor]);

  // A page just made by the new-page action starts with the cursor in its title.
  useEffect(() => {
    if (!readOnly && takeTitleFocus(pageId)) {
      title.current?.focus();
      title.current?.select();
    }
  }, [pageId, readOnly]);

  const loading = !state.current.hydrated && !hydrated;
  return (
    <div className="doc-canvas">
      <input
        className="doc-title"
        aria-label="Page title"
        value={page.title}
        placeholder="Untitled page"
        readOnly={readOnly}
        ref={title}
        onChange={(e) => renamePack(pageId, e.target.value)}
        onKeyDown={(e) => {
          // Enter ends the title: writing goes on at the start of the body.
          if (e.key !== "Enter" || e.shiftKey || e.ctrlKey || e.metaKey || e.altKey || e.nativeEvent.isComposing) return;
          e.preventDefault();
          editor.chain().focus("start").run();
        }}
      />
      {loading && <div className="doc-loading">Loading…</div>}
      <EditorChrome editor={editor} page={page} readOnly={readOnly} body={body} metrics={(m) => (metrics.current = m)}>
        <div
          className="doc-body-host"
          ref={(el) => {
            const own = editor.view.dom.parentElement;
            if (el && own && own.parentElement !== el) el.append(own);
            if (el !== body) setBody(el);
          }}
        />
      </EditorChrome>
    </div>
  );
}

export default DocumentCanvas;
