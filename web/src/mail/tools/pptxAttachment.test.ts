/// <reference types="node" />
// A deck made by PptxGenJS (speaker notes, a table, a bar chart) read as a mail
// attachment through the deck reader: one window with every slide's text.
import PptxGenJS from "pptxgenjs";
import { describe, expect, it } from "vitest";
import { importPptx } from "../../slides/io/importPptx";
import { readAttachment, type ReaderDeps } from "./reader";

async function deckFromPptxGenJs(): Promise<Uint8Array> {
  const p = new PptxGenJS();
  const cover = p.addSlide();
  cover.addText("Quarterly review", { x: 0.5, y: 0.5, w: 9, h: 1, fontSize: 32 });
  cover.addNotes("Open with the customer story.");
  const table = p.addSlide();
  table.addText("Plan by team", { x: 0.5, y: 0.3, w: 9, h: 0.8, fontSize: 24 });
  table.addTable(
    [
      [{ text: "Team" }, { text: "Q1" }],
      [{ text: "Web" }, { text: "Launch" }],
      [{ text: "Data" }, { text: "Pipeline" }],
    ],
    { x: 0.5, y: 1.3, w: 6 },
  );
  const chart = p.addSlide();
  chart.addText("Revenue", { x: 0.5, y: 0.3, w: 9, h: 0.8, fontSize: 24 });
  chart.addChart(p.ChartType.bar, [{ name: "Revenue", labels: ["Q1", "Q2", "Q3"], values: [120, 135, 160] }], { x: 0.5, y: 1.3, w: 6, h: 3.5 });
  return (await p.write({ outputType: "uint8array" })) as Uint8Array;
}

describe("a PptxGenJS deck as an attachment", () => {
  it("answers its slides with the notes, the table's cells and the chart's points", async () => {
    const bytes = await deckFromPptxGenJs();
    const deps: ReaderDeps = {
      modelSeesImages: false,
      workbookWindow: async () => ({ ok: false, code: "attachment/parse-failed", message: "unused" }) as never,
      readDeck: async (b) => (await importPptx(b)).model.slides,
    };
    const att = { filename: "review.pptx", mimeType: "application/vnd.openxmlformats-officedocument.presentationml.presentation", size: bytes.length, contentB64: Buffer.from(bytes).toString("base64") };
    const r = await readAttachment(att, {}, deps);
    if ("refused" in r) throw new Error(r.text);
    expect(r.receipt).toContain("slides 1–3");
    expect(r.receipt).toContain("3 slides");
    for (const want of ["Quarterly review", "> Notes: Open with the customer story.", "Plan by team", "Web", "Launch", "Pipeline", "Revenue", "Q2: 135", "Q3: 160"]) expect(r.body).toContain(want);
  }, 60000);
});
