import { it } from "vitest";
import { markdownToTiptap, serializeDoc, parseDoc } from "../doc/markdown";
it("x", () => {
  const md = "# Title\n\nSome **bold** and *it* text  \nnext\n\n- [x] a\n- [ ] b\n\n- c\n- d\n\n1. one\n2. two\n   - nested\n\n> quote\n\n| a | b |\n|:-:|--:|\n| 1 | 2 \\| 3 |\n\n```ts\nlet x = 1;\n```\n\n![alt](data:image/png;base64,AAAA)\n\n---\n\nlink [here](javascript:alert(1)) and <https://x.org>\n\nSetext\n===";
  const d = markdownToTiptap(md);
  console.log(JSON.stringify(d));
  const s = serializeDoc(d);
  console.log(s.markdown);
  console.log(JSON.stringify(parseDoc(s.markdown, s.blocks)) === JSON.stringify(d));
});
