import { beforeEach, describe, expect, it, vi } from "vitest";
import type { LossEntry } from "./book";

const recorded: { label: string; detail?: string }[] = [];
vi.mock("../../core/activity", async (orig) => ({ ...(await orig<typeof import("../../core/activity")>()), recordActivity: (e: { label: string; detail?: string }) => recorded.push(e) }));
const { noteLoss } = await import("./formats");
const { reportPdfLoss } = await import("./pdf");

const loss: LossEntry[] = [{ featureId: "pdf.export.text.inline-marks", action: "degraded", detail: "1 formatted run(s) exported as plain text — italic (1)" }];

describe("export losses in the activity log", () => {
  beforeEach(() => void (recorded.length = 0));

  it("writes a PDF loss once, under the book's title, when the dialog also tells the user", () => {
    // What an export from the dialog does: the PDF exporter reports, then the dialog notes.
    reportPdfLoss("Field Notes", loss);
    noteLoss("pdf", loss);
    expect(recorded.map((e) => [e.label, e.detail])).toEqual([["export.pdf.loss", "Field Notes: pdf.export.text.inline-marks degraded — 1 formatted run(s) exported as plain text — italic (1)"]]);
  });

  it("writes a Word loss once", () => {
    noteLoss("docx", [{ featureId: "docx.export.artifact-embed", action: "dropped", detail: "a diagram" }]);
    expect(recorded.map((e) => [e.label, e.detail])).toEqual([["export.docx.loss", "docx.export.artifact-embed dropped — a diagram"]]);
  });
});
