// The artifact tools inside a journaled agent run, against the real store:
// the run's reads, its landings and its run record.

import { afterEach, expect, it } from "vitest";
import { EffectLedger, MemoryLeaseStore, MirrorRunStore, onLandingCommitted, openRun, type CommittedLanding } from "../../agent";
import { setLeaseStore } from "../../agent/leases.test-support";
import { setRunStore } from "../../agent/runStore.test-support";
import "../tools/runtime";
import { _forgetRunHosts } from "../tools/runtime.test-support";
import { freshWorkspace } from "../../test/workspace";
import { commitPack, useWorkspaceStore } from "../../store/workspaceStore";
import { keepArtifactPack } from "../../artifacts/pages/keep";
import { normalizeArtifact } from "../../artifacts/regions";
import type { ArtifactContent } from "../../artifacts/pages/content";
import { _setArtifactToolModel, artifactToolTable } from "./tools";
import { _setArtifactToolEnv } from "./tools.test-support";

afterEach(() => {
  setLeaseStore(null);
  setRunStore(null);
});

const DOC = `<!doctype html><html><head><title>Tides</title></head><body>
<section><h2>High water</h2><p>At noon in the harbour today.</p></section>
<section><h2>Notes</h2><p>Springs this week along the coast.</p></section>
</body></html>`;

it("an edit in a journaled run lands at the generation the run read, becomes a committed node of the run, and a user change during a rewrite stops it", async () => {
  freshWorkspace();
  _forgetRunHosts();
  _setArtifactToolEnv(null);
  const store = new MirrorRunStore();
  setRunStore(store);
  setLeaseStore(new MemoryLeaseStore());
  const n = normalizeArtifact(DOC);
  const kept = keepArtifactPack({ html: n.html, title: "Tides", origin: "user", addressing: { digest: n.digest, regions: n.regions } });
  if (!kept.ok) throw new Error(kept.error);
  const id = kept.packId;
  await openRun("j1", { pageId: null });
  const heard: CommittedLanding[] = [];
  const stop = onLandingCommitted((l) => heard.push(l));
  const runtime = { runId: "j1", effects: new EffectLedger("j1") };
  const call = (verb: string, input: Record<string, unknown>) => artifactToolTable().find((t) => t.def.name === `agent_tools_artifact_${verb}_both`)!.dispatch(input, runtime as never) as Promise<string>;
  const content = () => useWorkspaceStore.getState().packs[id].content as ArtifactContent;

  await call("outline", { id });
  const edited = await call("update", { id, selector: "#notes", new_str: "<section><h2>Notes</h2><p>Neaps next week.</p></section>" });
  expect(edited).toMatch(/^Edited artifact "Tides"/);
  expect(content().html).toContain("Neaps next week.");
  for (let k = 0; k < 50 && heard.length === 0; k++) await new Promise((r) => setTimeout(r, 5));
  const node = (await store.getRun("j1"))!.nodes.find((x) => x.kind === "landing");
  expect(node).toMatchObject({ state: "committed", targetId: `pack:${id}` });
  expect(node!.receipt).toBe("landed: read-back holds the key");
  expect(heard).toMatchObject([{ pageId: id, kind: "edit", runId: "j1" }]);

  // The user changes the page while a rewrite is generated: the rewrite is refused, not layered over the change.
  const granted = { ...content(), allowedDomains: ["example.com"] };
  _setArtifactToolModel({
    complete: async function* () {
      expect(commitPack(id, granted, "user-edit")).toBe("landed");
      yield DOC.replace("At noon", "At one");
    },
  });
  const refused = await call("rewrite", { id, instruction: "move high water to one o'clock" });
  _setArtifactToolModel(null);
  expect(refused).toBe("The write did not land (the artifact changed since this run last read it — read it again); the prior version stands. [commit/not-landed]");
  expect(content()).toEqual(granted);
  stop();
});
