// Editor keys that open the editor's own bars and popovers, and the grey
// completion shown at the cursor. The surrounding view installs the handlers.

import { Extension, type Editor } from "@tiptap/core";
import { Plugin, PluginKey } from "@tiptap/pm/state";
import { Decoration, DecorationSet } from "@tiptap/pm/view";
import type { Ghost } from "./assistant";
import { sharedKeyOwner } from "./shortcuts";

export interface ChromeHandlers {
  find?: (withReplace: boolean) => void;
  rewrite?: () => void;
  acceptGhost?: () => boolean;
  dismissGhost?: () => void;
  /** Keys for an open slash menu; true when the menu took the key. */
  slashKey?: (key: string) => boolean;
  /** A paste; true when it was handled here. */
  paste?: (event: ClipboardEvent) => boolean;
}

const handlersOf = new WeakMap<Editor, ChromeHandlers>();
export const setChromeHandlers = (editor: Editor, h: ChromeHandlers) => handlersOf.set(editor, h);
const on = (editor: Editor): ChromeHandlers => handlersOf.get(editor) ?? {};

/** Clear formatting: every mark removed and blocks turned back into paragraphs. */
export const clearFormatting = (editor: Editor) => editor.chain().focus().unsetAllMarks().clearNodes().run();

export const ghostKey = new PluginKey<DecorationSet>("halmGhost");

export function showGhost(editor: Editor, g: Ghost | null): void {
  if (editor.isDestroyed) return;
  editor.view.dispatch(editor.state.tr.setMeta(ghostKey, g ?? false).setMeta("addToHistory", false));
}

export const EditorChromeKeys = Extension.create({
  name: "halmChromeKeys",
  // Above Tab indentation: a shown completion takes Tab first.
  priority: 120,
  addKeyboardShortcuts() {
    const e = this.editor;
    const slash = (key: string) => () => on(e).slashKey?.(key) ?? false;
    return {
      "Mod-f": () => (on(e).find ? (on(e).find!(false), true) : false),
      "Mod-Alt-f": () => (on(e).find ? (on(e).find!(true), true) : false),
      "Mod-k": () => {
        const { from, to } = e.state.selection;
        // Without a selection the key stays the shell's (the command palette).
        if (sharedKeyOwner("Ctrl+K", { editorFocused: true, selectionText: e.state.doc.textBetween(from, to, " ") }) !== "editor" || !on(e).rewrite) return false;
        on(e).rewrite!();
        return true;
      },
      "Mod-Shift-x": () => e.chain().focus().toggleStrike().run(),
      "Mod-\\": () => clearFormatting(e),
      Tab: () => on(e).acceptGhost?.() ?? false,
      Escape: () => {
        if (slash("Escape")()) return true;
        on(e).dismissGhost?.();
        return false;
      },
      Enter: slash("Enter"),
      ArrowDown: slash("ArrowDown"),
      ArrowUp: slash("ArrowUp"),
    };
  },
  addProseMirrorPlugins() {
    return [
      new Plugin<DecorationSet>({
        key: ghostKey,
        state: {
          init: () => DecorationSet.empty,
          apply: (tr, old) => {
            const g = tr.getMeta(ghostKey) as Ghost | false | undefined;
            if (g === false) return DecorationSet.empty;
            if (g) {
              const widget = () => {
                const span = document.createElement("span");
                span.className = "halm-ghost";
                span.textContent = g.text;
                const hint = document.createElement("span");
                hint.className = "halm-ghost-hint";
                hint.textContent = "  ⇥ Tab";
                span.append(hint);
                return span;
              };
              return DecorationSet.create(tr.doc, [Decoration.widget(g.pos, widget, { side: 1, key: `ghost:${g.text}` })]);
            }
            // Any edit dismisses the suggestion.
            return tr.docChanged ? DecorationSet.empty : old;
          },
        },
        props: {
          decorations: (state) => ghostKey.getState(state),
          handlePaste: (_view, event) => on(this.editor).paste?.(event) ?? false,
        },
      }),
    ];
  },
});
