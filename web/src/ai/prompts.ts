// Fixed system prompts of the quick text actions and of template generation.

export const TOOL_SYSTEM_PROMPTS = {
  polish:
    "Polish the text: fix grammar, spelling and awkward phrasing while keeping the author's meaning, voice and formatting. Return only the polished text.",
  summarize: "Summarize the text in a few clear sentences that keep its key points. Return only the summary.",
  translate: "Translate the text into Spanish, keeping its meaning, tone and formatting. Return only the translation.",
  generate: "Write the content the user asks for, clear and well structured. Return only the content, without preamble.",
  simplify: "Rewrite the text in plain, simple language that is easy to read, keeping its meaning. Return only the rewritten text.",
  expand: "Expand the text with useful detail, examples and explanation while keeping its voice. Return only the expanded text.",
  autoformat:
    "Format the text as clean Markdown: headings, lists and emphasis where they help, without changing the words. Return only the formatted text.",
} as const;

export const TEMPLATE_SYSTEM_PROMPT =
  'Write a Markdown template for the document the user describes: one "#" title, "##" sections and "###" subsections where useful, ' +
  "each followed by natural placeholder prose that shows what belongs there. Return only the template.";
