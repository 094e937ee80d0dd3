// A picture of the canvas on screen for canvas_vision: a sheet draws the rows
// in view through its handle; other kinds are drawn from the viewport's DOM.
// The picture is scaled down to the size the vision tool allows and goes only
// to the caller (never to a log).

import { toPng } from "html-to-image";
import type { ActiveCanvas } from "./active";
import { visionSize, type Capture } from "./vision";

type SheetShot = { png: string; firstRow: number; lastRow: number; totalRows: number } | null;

function loadImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error("the picture could not be read"));
    img.src = src;
  });
}

async function scaled(dataUrl: string): Promise<{ dataUrl: string; width: number; height: number }> {
  const img = await loadImage(dataUrl);
  const size = visionSize(img.naturalWidth || img.width, img.naturalHeight || img.height);
  const canvas = document.createElement("canvas");
  canvas.width = size.width;
  canvas.height = size.height;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("no drawing surface");
  ctx.drawImage(img, 0, 0, size.width, size.height);
  return { dataUrl: canvas.toDataURL("image/png"), ...size };
}

export async function captureCanvas(a: ActiveCanvas, scope: "full" | "view"): Promise<Capture | { refused: string }> {
  try {
    const sheetShot = (a.handle as { getSheetViewPng?: () => Promise<SheetShot> }).getSheetViewPng;
    if (typeof sheetShot === "function") {
      const shot = await sheetShot();
      if (!shot) return { refused: "the sheet's grid is not on screen" };
      const whole = shot.firstRow <= 1 && shot.lastRow >= shot.totalRows;
      const coverage = whole
        ? `all ${shot.totalRows} rows of the active tab were captured.`
        : `rows ${shot.firstRow}–${shot.lastRow} of ${shot.totalRows} were captured; rows outside that band${scope === "full" ? " (the rest of the sheet)" : ""} were not.`;
      return { ...(await scaled(`data:image/png;base64,${shot.png}`)), coverage };
    }
    const el = document.querySelector<HTMLElement>(".viewport");
    if (!el) return { refused: "the canvas is not on screen" };
    const url = await toPng(el, { pixelRatio: 1 });
    const coverage = "the part of the canvas shown in the window was captured; content scrolled out of view was not.";
    return { ...(await scaled(url)), coverage };
  } catch (e) {
    return { refused: e instanceof Error && e.message ? e.message : "the canvas could not be captured" };
  }
}
