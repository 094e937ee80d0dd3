import { beforeEach, describe, expect, it } from "vitest";
import { freshWorkspace } from "../../test/workspace";
import { addPack, commitPack, navigateTo, useWorkspaceStore } from "../../store/workspaceStore";
import { artifactCanvas } from "./index";
import { exportCurrentArtifact } from "./export";

describe("exporting the artifact on screen", () => {
  beforeEach(() => freshWorkspace());

  it("is the artifact kind's one format in the Export dialog, and records the file under the page's own export door", async () => {
    expect(artifactCanvas.exportFormats?.map((f) => [f.id, f.label, f.ext])).toEqual([["html", "HTML", ".html"]]);
    const id = addPack("artifact", undefined, undefined, "Harbour Tides");
    commitPack(id, { kind: "html-artifact", html: "<!doctype html><html><body><p>06:10</p></body></html>" }, "import", { parent: "none", created: true });
    navigateTo(id);
    expect(await artifactCanvas.exportFormats![0].save!({} as never, "Harbour Tides")).toBe("web");
    const trail = useWorkspaceStore.getState().packTrails[id] as { rows: { door: string; format?: string }[] };
    expect(trail.rows.at(-1)).toMatchObject({ door: "artifact-export", format: "html" });
  });

  it("refuses an artifact with no generated HTML, saving nothing", async () => {
    const id = addPack("artifact", undefined, undefined, "Empty");
    navigateTo(id);
    expect(await exportCurrentArtifact()).toBe(null);
    expect(useWorkspaceStore.getState().packTrails[id]).toBeUndefined();
  });
});
