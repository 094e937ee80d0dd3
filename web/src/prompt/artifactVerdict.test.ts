/// <reference types="node" />
// A prompt run that changes a planned artifact and looks at it: the verdict of
// its look is kept in the artifact page, goes to the real core with the run's
// save, and is there when the workspace is mounted again.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { call, say, scriptedAdapter } from "../test/scriptedAdapter";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { useBehaviorSettings } from "../agent";
import type { LoopResult } from "../agent/loop";
import { registerToolTable } from "../agent/tools/registry";
import { normalizeArtifact } from "../artifacts/regions";
import { keepArtifactPack } from "../artifacts/pages/keep";
import type { ArtifactContent } from "../artifacts/pages/content";
import { artifactTools } from "../doc/artifactTools/tools";
import { _setArtifactToolEnv } from "../doc/artifactTools/tools.test-support";
import { commandBackend } from "../store/pageRecords";
import { PageStore } from "../store/pageStore";
import { saveDoc } from "../store/saving";
import { _resetPageStoreForTests } from "../store/sharedPageStore.test-support";
import { createWorkspace } from "../store/workspaceIndex";
import { _resetIndexForTests } from "../store/workspaceIndex.test-support";
import { loadDoc } from "../store/workspaceMount";
import { navigateTo, resetToNew, startWorkspaceSession, useWorkspaceStore } from "../store/workspaceStore";
import { offerCanvasHandle } from "../canvas/active";
import { registryHost, runAgent } from "../agent/loop";
import { defaultDeps, runForeground } from "./foreground";
import { resetPromptCanvas } from "./store.test-support";

const UPDATE = "agent_tools_artifact_update_both";
const DOC = `<!doctype html><html><head><title>Tides</title></head><body>
<section><h2>High water</h2><p>At noon in the harbour today.</p></section>
<section><h2>Notes</h2><p>Springs this week along the coast.</p></section>
</body></html>`;
const PLAN = { files: [{ path: "app.js", purpose: "Draws the tides" }] };

let shell: ConsoleShell;
let ws: string;

async function mountFresh(): Promise<void> {
  const pages = new PageStore(commandBackend, "desktop");
  await pages.hydrate();
  _resetPageStoreForTests(pages);
  startWorkspaceSession({ saveAfterReplay: saveDoc });
}

beforeAll(async () => {
  shell = await installConsoleShell();
  localStorage.clear();
  _resetIndexForTests();
  await mountFresh();
  ws = createWorkspace("W");
  resetToNew("W");
  registerToolTable("artifact", artifactTools());
}, 60_000);
afterAll(async () => {
  useBehaviorSettings.setState({ visual: false, visualScope: "both" });
  _resetPageStoreForTests(null);
  await shell?.remove();
});
beforeEach(() => {
  resetPromptCanvas();
  _setArtifactToolEnv(null);
});

function keepPlanned(title: string): string {
  const n = normalizeArtifact(DOC.replace("Tides", title));
  const kept = keepArtifactPack({ html: n.html, title, origin: "user", addressing: { digest: n.digest, regions: n.regions }, plan: PLAN });
  if (!kept.ok) throw new Error(kept.error);
  return kept.packId;
}

const contentOf = (id: string) => useWorkspaceStore.getState().packs[id]!.content as ArtifactContent;

/** The artifact page open on screen, as its canvas offers it. */
function openOnScreen(id: string): () => void {
  navigateTo(id);
  const json = () => useWorkspaceStore.getState().packs[id]!.content;
  offerCanvasHandle(id, "artifact", { getText: () => (json() as ArtifactContent).html, getJson: json, getSelection: () => "", hasSelection: () => false, setContent: () => {} });
  return () => offerCanvasHandle(id, "artifact", null);
}

async function editAndLook(id: string, report: Record<string, unknown>) {
  const close = openOnScreen(id);
  const adapter = scriptedAdapter([
    call({ name: UPDATE, input: { id, selector: "#notes", new_str: "<section><h2>Notes</h2><p>Neaps next week.</p></section>" } }),
    say("Updated the notes."),
    call({ name: "verification_report", input: report }),
    say("never"),
  ]);
  let trace: LoopResult["trace"] = [];
  const got = await runForeground(
    { prompt: "say neaps next week in the notes", originPageId: id },
    {
      ...defaultDeps,
      adapter: () => adapter,
      declare: async () => ({ manifest: null, unresolved: [], fetchable: [], raw: "" }),
      run: async (a, m, o) => {
        const r = await runAgent(a, m, o);
        trace = r.trace;
        return r;
      },
      host: registryHost,
      currentPageId: () => id,
    },
  );
  close();
  if (got.kind !== "ran") throw new Error(`the prompt did not run: ${JSON.stringify(got)}`);
  return { runId: got.runId, trace };
}

describe("the visual verdict of a run on an artifact", () => {
  it.each([
    ["a pass", { verdict: "pass", notes: "both sections show" }, "visual-pass", "both sections show"],
    ["a flag", { verdict: "flagged", notes: "the notes heading is cut off at the right" }, "visual-flagged", "the notes heading is cut off at the right"],
  ])("is kept on the page it wrote after %s, and survives a new mount", async (_, report, verdict, detail) => {
    useBehaviorSettings.setState({ visual: true, visualScope: "both" });
    const id = keepPlanned(`Tides ${verdict}`);
    expect(await saveDoc(ws)).toMatchObject({ status: "saved" });

    const out = await editAndLook(id, report);
    expect(out.trace.map((t) => [t.call.name, t.ok])).toEqual([
      [UPDATE, true],
      ["verification_report", true],
    ]);
    expect(contentOf(id).html).toContain("Neaps next week.");
    expect(contentOf(id).verify).toMatchObject({ verdict, detail, runId: out.runId });

    // the run's own save carried it: a new session reads it from the core
    await mountFresh();
    expect(await loadDoc(ws)).toEqual({ ok: true });
    const back = contentOf(id);
    expect(back.html).toContain("Neaps next week.");
    expect(back.verify).toMatchObject({ verdict, detail, runId: out.runId });
    expect(back.plan).toEqual(PLAN);
  }, 60_000);

  it("is not kept when the run had no verify step", async () => {
    useBehaviorSettings.setState({ visual: false });
    const id = keepPlanned("Tides unlooked");
    const out = await editAndLook(id, { verdict: "pass" });
    expect(out.trace.map((t) => t.call.name)).toEqual([UPDATE]);
    expect(contentOf(id).html).toContain("Neaps next week.");
    expect(contentOf(id).verify).toBeUndefined();
  }, 60_000);
});
