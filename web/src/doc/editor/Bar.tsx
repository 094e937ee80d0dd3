// The formatting bar above the page: every control reflects the state at the
// cursor after each transaction.

import { useEffect, useReducer, useRef, useState } from "react";
import type { Editor } from "@tiptap/core";
import { columnsFromSelection, insertBlock, setColor, setFontFamily, setFontSize, type PickImage } from "./blocks";
import { clearFormatting } from "./chrome";

export const FONT_FAMILIES: [string, string][] = [
  ["Inter (UI)", "Inter, system-ui, sans-serif"],
  ["Lora (serif body)", '"Lora", Georgia, serif'],
  ["Playfair (display)", '"Playfair Display", Georgia, serif'],
  ["System sans", "system-ui, sans-serif"],
  ["Georgia (serif)", "Georgia, serif"],
  ["Times New Roman", '"Times New Roman", Times, serif'],
  ["Helvetica", "Helvetica, Arial, sans-serif"],
  ["Arial", "Arial, sans-serif"],
  ["Verdana", "Verdana, sans-serif"],
  ["Courier (mono)", '"Courier New", Courier, monospace'],
  ["Menlo (mono)", "Menlo, Consolas, monospace"],
];
export const FONT_SIZES = [10, 11, 12, 13, 14, 16, 18, 20, 24, 28, 32, 40, 48];

/** A colour as the picker shows it: "#rrggbb", short forms and rgb() expanded, black when none. */
export function hexColor(v: unknown): string {
  if (typeof v !== "string") return "#000000";
  const t = v.trim().toLowerCase();
  if (/^#[0-9a-f]{6}$/.test(t)) return t;
  const short = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/.exec(t);
  if (short) return `#${short[1]}${short[1]}${short[2]}${short[2]}${short[3]}${short[3]}`;
  const rgb = /^rgba?\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})/.exec(t);
  if (rgb) return `#${rgb.slice(1, 4).map((x) => Math.min(255, Number(x)).toString(16).padStart(2, "0")).join("")}`;
  return "#000000";
}

/** Re-renders on every editor transaction. */
export function useEditorTick(editor: Editor): void {
  const [, tick] = useReducer((x: number) => x + 1, 0);
  useEffect(() => {
    editor.on("transaction", tick);
    return () => {
      editor.off("transaction", tick);
    };
  }, [editor]);
}

/** Four lines set the way the button aligns text. */
function AlignIcon({ align }: { align: "left" | "center" | "right" | "justify" }) {
  const widths = align === "justify" ? [12, 12, 12, 12] : [12, 8, 12, 8];
  return (
    <svg width="14" height="12" viewBox="0 0 14 12" aria-hidden="true">
      {widths.map((w, i) => {
        const x = align === "left" || align === "justify" ? 1 : align === "right" ? 13 - w : 7 - w / 2;
        return <rect key={i} x={x} y={1 + i * 3} width={w} height="1.5" fill="currentColor" />;
      })}
    </svg>
  );
}

interface BarProps {
  editor: Editor;
  readOnly: boolean;
  hasChrome: boolean;
  hasSetup: boolean;
  onChrome: () => void;
  onSetup: () => void;
  onComment: () => void;
  pickImage: PickImage;
}

function B(p: { label: string; title: string; active?: boolean; disabled?: boolean; onClick: () => void; children?: React.ReactNode }) {
  return (
    <button
      type="button"
      className={`doc-bar-btn${p.active ? " is-active" : ""}`}
      title={p.title}
      aria-label={p.label}
      aria-pressed={p.active}
      disabled={p.disabled}
      // The editor keeps its selection while a bar button is pressed.
      onMouseDown={(e) => e.preventDefault()}
      onClick={p.onClick}
    >
      {p.children ?? p.label}
    </button>
  );
}

function LinkField({ editor, close }: { editor: Editor; close: () => void }) {
  const [value, setValue] = useState(() => (editor.getAttributes("link").href as string | undefined) ?? "https://");
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const apply = () => {
    const v = value.trim();
    const chain = editor.chain().focus().extendMarkRange("link");
    if (!v || v === "https://") chain.unsetLink().run();
    else chain.setLink({ href: v }).run();
    close();
  };
  return (
    <span className="doc-link-field">
      <input
        ref={input}
        aria-label="Link address"
        value={value}
        onChange={(e) => setValue(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            apply();
          } else if (e.key === "Escape") {
            e.preventDefault();
            close();
          }
        }}
      />
      <button type="button" onClick={apply}>Apply</button>
      <button
        type="button"
        onClick={() => {
          editor.chain().focus().extendMarkRange("link").unsetLink().run();
          close();
        }}
      >
        Remove
      </button>
    </span>
  );
}

export function FormatBar(p: BarProps) {
  const { editor } = p;
  useEditorTick(editor);
  const [linkOpen, setLinkOpen] = useState(false);
  const c = () => editor.chain().focus();
  const style = editor.getAttributes("textStyle") as { fontFamily?: string; fontSize?: string; color?: string };
  const highlight = editor.getAttributes("highlight") as { color?: string };
  const level = ([1, 2, 3] as const).find((l) => editor.isActive("heading", { level: l }));
  const hasSelection = !editor.state.selection.empty;
  const off = p.readOnly;
  return (
    <div className="doc-bar" role="toolbar" aria-label="Formatting">
      <span className="doc-bar-group" aria-label="Style">
        <select
          aria-label="Text style"
          disabled={off}
          value={level ? `h${level}` : "text"}
          onChange={(e) => {
            const v = e.target.value;
            if (v === "text") c().setParagraph().run();
            else c().setHeading({ level: Number(v.slice(1)) as 1 | 2 | 3 }).run();
          }}
        >
          <option value="text">Text</option>
          <option value="h1">H1</option>
          <option value="h2">H2</option>
          <option value="h3">H3</option>
        </select>
      </span>
      <span className="doc-bar-group" aria-label="Font">
        <select aria-label="Font family" disabled={off} value={style.fontFamily ?? ""} onChange={(e) => setFontFamily(editor, e.target.value)}>
          <option value="">Default</option>
          {FONT_FAMILIES.map(([label, css]) => (
            <option key={label} value={css}>{label}</option>
          ))}
        </select>
        <select aria-label="Font size" disabled={off} value={style.fontSize ?? ""} onChange={(e) => setFontSize(editor, e.target.value)}>
          <option value="">Default</option>
          {FONT_SIZES.map((s) => (
            <option key={s} value={`${s}px`}>{s}</option>
          ))}
        </select>
      </span>
      <span className="doc-bar-group" aria-label="Format">
        <B label="Bold" title="Bold (Ctrl+B)" active={editor.isActive("bold")} disabled={off} onClick={() => c().toggleBold().run()}><b>B</b></B>
        <B label="Italic" title="Italic (Ctrl+I)" active={editor.isActive("italic")} disabled={off} onClick={() => c().toggleItalic().run()}><i>I</i></B>
        <B label="Underline" title="Underline (Ctrl+U)" active={editor.isActive("underline")} disabled={off} onClick={() => c().toggleUnderline().run()}><u>U</u></B>
        <B label="Strikethrough" title="Strikethrough (Ctrl+Shift+X)" active={editor.isActive("strike")} disabled={off} onClick={() => c().toggleStrike().run()}><s>S</s></B>
        <B label="Inline code" title="Inline code (Ctrl+E)" active={editor.isActive("code")} disabled={off} onClick={() => c().toggleCode().run()}>{"<>"}</B>
        <label className="doc-bar-color" title="Text colour">
          A
          <input type="color" aria-label="Text colour" disabled={off} value={hexColor(style.color)} onChange={(e) => setColor(editor, e.target.value)} />
        </label>
        <label className="doc-bar-color" title="Highlight colour">
          ▇
          <input type="color" aria-label="Highlight colour" disabled={off} value={hexColor(highlight.color)} onChange={(e) => c().setHighlight({ color: e.target.value }).run()} />
        </label>
        <B label="Superscript" title="Superscript (Ctrl+.)" active={editor.isActive("superscript")} disabled={off} onClick={() => c().toggleSuperscript().run()}>x²</B>
        <B label="Subscript" title="Subscript (Ctrl+,)" active={editor.isActive("subscript")} disabled={off} onClick={() => c().toggleSubscript().run()}>x₂</B>
      </span>
      <span className="doc-bar-group" aria-label="Arrange">
        {(
          [
            ["left", "Align left", "Ctrl+Shift+L"],
            ["center", "Align centre", ""],
            ["right", "Align right", ""],
            ["justify", "Justify", "Ctrl+Shift+J"],
          ] as const
        ).map(([a, label, key]) => (
          <B key={a} label={label} title={key ? `${label} (${key})` : label} active={editor.isActive({ textAlign: a })} disabled={off} onClick={() => c().setTextAlign(a).run()}>
            <AlignIcon align={a} />
          </B>
        ))}
        <B label="Bullet list" title="Bullet list (Ctrl+Shift+8)" active={editor.isActive("bulletList")} disabled={off} onClick={() => c().toggleBulletList().run()}>•</B>
        <B label="Numbered list" title="Numbered list (Ctrl+Shift+7)" active={editor.isActive("orderedList")} disabled={off} onClick={() => c().toggleOrderedList().run()}>1.</B>
        <B label="Task list" title="Task list (Ctrl+Shift+9)" active={editor.isActive("taskList")} disabled={off} onClick={() => c().toggleTaskList().run()}>☑</B>
        <B label="Quote" title="Quote (Ctrl+Shift+B)" active={editor.isActive("blockquote")} disabled={off} onClick={() => c().toggleBlockquote().run()}>❝</B>
      </span>
      <span className="doc-bar-group" aria-label="Insert">
        {/* The field opens below its button, over the page: the bar keeps its rows. */}
        <span className="doc-link-anchor">
          <B label="Link" title="Link" active={linkOpen || editor.isActive("link")} disabled={off} onClick={() => setLinkOpen(!linkOpen)}>Link</B>
          {linkOpen && <LinkField editor={editor} close={() => setLinkOpen(false)} />}
        </span>
        <B label="Columns" title="Columns" disabled={off} onClick={() => columnsFromSelection(editor)}>Columns</B>
        <B label="Image" title="Image" disabled={off} onClick={() => insertBlock(editor, "image", p.pickImage)}>Image</B>
        <B label="Header & footer" title="Header & footer" active={p.hasChrome} disabled={off} onClick={p.onChrome}>Header & footer</B>
        <B label="Page setup" title="Page setup" active={p.hasSetup} disabled={off} onClick={p.onSetup}>Page setup</B>
        <B label="Add comment" title={hasSelection ? "Add comment" : "Select text to comment"} disabled={!hasSelection} onClick={p.onComment}>Comment</B>
      </span>
      <span className="doc-bar-group" aria-label="Clear">
        <B label="Clear formatting" title="Clear formatting (Ctrl+\)" disabled={off} onClick={() => clearFormatting(editor)}>⌫</B>
      </span>
    </div>
  );
}
