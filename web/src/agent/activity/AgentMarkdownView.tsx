// The Markdown renderer of model-written text, in a chunk of its own: the
// activity centre loads it after start-up.

import Markdown from "react-markdown";

/** Model-written Markdown: raw HTML stays text, links are plain anchors. */
export function AgentMarkdownView({ text }: { text: string }) {
  return (
    <div className="agent-md">
      <Markdown skipHtml={false}>{text}</Markdown>
    </div>
  );
}
