import { describe, expect, it } from "vitest";
import { adapterOf, registerCanvasAdapter } from "../canvas/tools";
import { photosCanvasAdapter } from "./canvasAdapter";

describe("the photo grid through the generic canvas tools", () => {
  it("reads the photos in view and finds them by name", () => {
    registerCanvasAdapter("photos", (h) => photosCanvasAdapter(h));
    const photos = [
      { id: "p1", name: "beach.png", takenAt: "2026-07-01T10:00:00.000Z" },
      { id: "p2", name: "Beach party.jpg", takenAt: "2026-07-02T10:00:00.000Z" },
      { id: "p3", name: "desk.jpg", takenAt: "2026-08-01T10:00:00.000Z" },
    ];
    const handle = { getText: () => "", getJson: () => ({ photos }), getSelection: () => "1 selected", hasSelection: () => true, setContent: () => {} };
    const ad = adapterOf({ kind: "photos", pageId: "photos", handle });
    expect(ad.getOverview()).toEqual({ kind: "photos", summary: "3 photo(s) in view, 1 selected", detail: { photoCount: 3, first: ["beach.png", "Beach party.jpg", "desk.jpg"] } });
    expect(ad.search("beach").map((m) => m.anchor)).toEqual(["photo:p1", "photo:p2"]);
    expect(ad.readAt("photo:p3")).toBe("desk.jpg (taken 2026-08-01)");
    expect(ad.readAt("p:0")).toBe("");
    expect(ad.readAll().split("\n")).toHaveLength(3);
  });
});
