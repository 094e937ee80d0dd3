// The story a page shows when its stored body is not a document at all: the
// stored value is kept as it is (nothing is written until the user edits), and
// the page shows what the editor can do instead of a blank sheet.

import type { DocJson } from "./format";

const text = (t: string, marks?: DocJson["marks"]): DocJson => ({ type: "text", text: t, ...(marks ? { marks } : {}) });
const p = (...content: DocJson[]): DocJson => ({ type: "paragraph", content });
const h = (level: number, t: string): DocJson => ({ type: "heading", attrs: { level }, content: [text(t)] });

export const SAMPLE_STORY: DocJson = {
  type: "doc",
  content: [
    h(1, "The Lighthouse Keeper"),
    p(text("A short story, by the editor", [{ type: "italic" }])),
    { type: "horizontalRule" },
    h(2, "Chapter One: The Storm"),
    p(text("The wind came in from the west before dawn, and with it the rain. Mara climbed the hundred and twelve steps of the tower, as she had every morning for eleven years, and found the lamp still burning.")),
    { type: "blockquote", content: [p(text("“A light is only a promise,” her father used to say, “that someone out there is still looking.”"))] },
    h(2, "Chapter Two: The Ship"),
    p(text("By noon a shape had grown out of the grey: a fishing boat, low in the water, turning too late for the rocks. Mara reached for the horn and held it down until her arms shook.")),
  ],
};
