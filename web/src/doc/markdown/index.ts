export { markdownToTiptap, parseInline, autolinkHref, fenceLanguage } from "./reader";
export { blockMarkdown, inlineSignature } from "./writer";
export { serializeDoc, parseDoc, placeholderFor, isPlaceholderMd, contentBeyondMarkdown, markdownBlocks, type ProjectedBlock } from "./projection";
export { agentView, documentImages, restoreImageRefs } from "./agentView";
