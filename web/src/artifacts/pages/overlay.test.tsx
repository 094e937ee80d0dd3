import { act } from "react";
import { describe, expect, it } from "vitest";
import { mountEachTest } from "../../test/mount";
import { ArtifactOverlay } from "./ArtifactOverlay";
import { topmostOverlayPage } from "./overlays";

describe("the artifact overlay", () => {
  const m = mountEachTest();
  const stage = () => m.host.querySelector<HTMLElement>(".artifact-stage")!;
  const show = (state: unknown) => act(() => m.root.render(<ArtifactOverlay state={state} close={() => {}} inPopout={false} />));

  it("sizes its stage from the artifact's viewport, fitted within 85% of the window", () => {
    Object.assign(window, { innerWidth: 1000, innerHeight: 800 });
    show({ html: "<p>x</p>", viewport: { w: 1600, h: 900 } });
    expect([stage().style.width, stage().style.height]).toEqual(["850px", "478px"]);
    show({ html: "<p>x</p>", viewport: { w: 400, h: 300 } });
    expect([stage().style.width, stage().style.height]).toEqual(["400px", "300px"]);
    show({ html: "<p>x</p>" });
    expect(stage().style.width).toBe("");
  });

  it("is the topmost artifact while it shows a page", () => {
    show({ html: "<p>x</p>", pageId: "p-art" });
    expect(topmostOverlayPage()).toBe("p-art");
    act(() => m.root.render(<div />));
    expect(topmostOverlayPage()).toBe(null);
  });
});
