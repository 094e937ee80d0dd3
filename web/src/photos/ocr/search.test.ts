// The photo-text index in its own database: an older build's local-storage
// value moved there once, Reset forgetting it, and removed photos leaving it.
import { describe, expect, it } from "vitest";
import { idbKeyValue } from "../kvdb";
import { ingestText, OCR_DB, OCR_KEY, removeOcrPhotos, resetOcr, searchPhotoText, useOcr } from "./search";
import { setOcrStorage } from "./search.test-support";

describe("the stored text index", () => {
  it("moves the old local value into the database, keeps changes there, and Reset empties it", async () => {
    localStorage.setItem(OCR_KEY, JSON.stringify({ enabled: true, texts: { "1": { text: "INVOICE 4711", name: "r.png", at: 1 } }, scanned: { "1": true } }));
    const db = idbKeyValue(OCR_DB);
    await setOcrStorage(db);
    expect(localStorage.getItem(OCR_KEY)).toBeNull();
    expect(searchPhotoText("invoice").map((h) => h.name)).toEqual(["r.png"]);
    ingestText("2", "sign.jpg", "  OPEN \n daily ");
    await removeOcrPhotos(["1"]);
    await setOcrStorage(idbKeyValue(OCR_DB));
    expect(useOcr.getState()).toMatchObject({ enabled: true, texts: { "2": { text: "OPEN daily", name: "sign.jpg" } }, scanned: { "2": true } });
    resetOcr();
    expect(useOcr.getState()).toMatchObject({ enabled: false, texts: {}, scanned: {} });
    await new Promise((r) => setTimeout(r, 20));
    expect(await db.get(OCR_KEY)).toBeNull();
  });
});
