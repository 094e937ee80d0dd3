// The note editor's schema: paragraphs, headings 1–3, lists, task lists that
// do not nest, links that never open on click, and images that refer to a
// note file. A pasted image with a remote address is dropped.

import { mergeAttributes, Node, type Extensions } from "@tiptap/core";
import Link from "@tiptap/extension-link";
import Placeholder from "@tiptap/extension-placeholder";
import TaskItem from "@tiptap/extension-task-item";
import TaskList from "@tiptap/extension-task-list";
import StarterKit from "@tiptap/starter-kit";
import { openableScheme } from "../connections";
import { imageUrl } from "./images";

export const PLACEHOLDER = "Take a note…";

/** An image node: only `fileId` and `ext`; the view fills in a blob URL. */
export const NoteImage = Node.create({
  name: "image",
  group: "block",
  atom: true,
  draggable: true,
  addAttributes() {
    return {
      fileId: { default: null, parseHTML: (el) => el.getAttribute("data-file-id"), renderHTML: (a) => ({ "data-file-id": a.fileId }) },
      ext: { default: null, parseHTML: (el) => el.getAttribute("data-ext"), renderHTML: (a) => ({ "data-ext": a.ext }) },
    };
  },
  // Only our own images parse; an <img src="https://…"> pasted from elsewhere is not taken.
  parseHTML() {
    return [{ tag: "img[data-file-id]" }];
  },
  renderHTML({ HTMLAttributes }) {
    return ["img", mergeAttributes(HTMLAttributes, { alt: "" })];
  },
  addNodeView() {
    return ({ node }) => {
      const img = document.createElement("img");
      img.className = "notes-image";
      img.alt = "";
      img.setAttribute("data-file-id", String(node.attrs.fileId ?? ""));
      if (node.attrs.fileId && node.attrs.ext)
        void imageUrl(String(node.attrs.fileId), String(node.attrs.ext))
          .then((u) => (img.src = u))
          .catch(() => (img.alt = "image unavailable"));
      return { dom: img };
    };
  },
});

export function noteExtensions(): Extensions {
  return [
    StarterKit.configure({
      heading: { levels: [1, 2, 3] },
      codeBlock: false,
      code: false,
      blockquote: false,
      link: false,
    }),
    Link.configure({
      openOnClick: false,
      autolink: true,
      linkOnPaste: true,
      HTMLAttributes: { rel: "noopener noreferrer", target: null },
      isAllowedUri: (url) => openableScheme(url),
    }),
    // Task items hold paragraphs only, so a task list never nests.
    TaskList,
    TaskItem.configure({ nested: false }),
    NoteImage,
    Placeholder.configure({ placeholder: PLACEHOLDER }),
  ];
}
