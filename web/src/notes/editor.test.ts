// The note editor's schema keeps a note from ever fetching an outside address
// or opening an unsafe link.
import { Editor } from "@tiptap/core";
import { afterEach, describe, expect, it } from "vitest";
import { noteExtensions } from "./editor";
import { attachmentsOf, docToText, type DocNode } from "./model";

let editor: Editor | null = null;
afterEach(() => {
  editor?.destroy();
  editor = null;
});

const load = (html: string) => {
  editor = new Editor({ element: document.createElement("div"), extensions: noteExtensions(), content: html });
  return editor.getJSON() as DocNode;
};
const marks = (doc: DocNode): Array<{ type: string; attrs?: Record<string, unknown> }> =>
  (doc.content ?? []).flatMap((n) => [...(n.marks ?? []), ...marks(n)]);

describe("the note editor", () => {
  it("drops pasted images with an address and keeps note files", () => {
    const doc = load('<p>hi</p><img src="https://example.com/track.png"><img data-file-id="f1" data-ext="png" src="https://example.com/x.png">');
    expect(attachmentsOf(doc)).toEqual([{ fileId: "f1", ext: "png" }]);
    expect(JSON.stringify(doc)).not.toContain("example.com");
    expect(editor!.getHTML()).not.toContain("src=");
  });

  it("keeps http, https and mailto links only, with noopener noreferrer", () => {
    const doc = load('<p><a href="javascript:alert(1)">bad</a> <a href="https://example.com">good</a> <a href="mailto:a@example.com">mail</a></p>');
    expect(marks(doc).map((m) => m.attrs?.href)).toEqual(["https://example.com", "mailto:a@example.com"]);
    expect(editor!.getHTML()).toContain('rel="noopener noreferrer"');
  });

  it("keeps task items from nesting and reads them as text", () => {
    const doc = load('<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>pack</p><ul data-type="taskList"><li data-type="taskItem" data-checked="false"><p>socks</p></li></ul></li></ul>');
    const items = (doc.content ?? []).flatMap((n) => n.content ?? []);
    expect(items.every((i) => (i.content ?? []).every((c) => c.type === "paragraph"))).toBe(true);
    expect(docToText(doc)).toContain("[x] pack");
  });
});
