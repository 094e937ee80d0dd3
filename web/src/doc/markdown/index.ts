export { markdownToTiptap } from "./reader";

export { serializeDoc, parseDoc, isPlaceholderMd, markdownBlocks } from "./projection";
export { agentView, documentImages, restoreImageRefs } from "./agentView";
