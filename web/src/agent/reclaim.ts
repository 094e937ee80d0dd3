// Leases a dead page process left behind: at workspace load its open runs
// are interrupted through one boundary and its rows released, each with that
// row's own fencing token.

import { instanceId, leaseStore } from "./leases";
import type { LeaseRowWire } from "./leases";
import { RunController } from "./controller";
import { storedPlan } from "./researchPlan";
import { runStore } from "./runStore";
import type { RunStore } from "./runStore";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface ReclaimReport {
  interrupted: string[];
  released: number;
  leftTerminal: string[];
}

export async function reclaimDeadInstance(
  o: { wsId: string; packIds: string[]; now?: () => number },
  store: RunStore = runStore(),
): Promise<ReclaimReport> {
  const report: ReclaimReport = { interrupted: [], released: 0, leftTerminal: [] };
  try {
    const pages = new Set(o.packIds);
    const me = instanceId();
    const rows = (await leaseStore().held(o.wsId)).filter((r) => pages.has(r.pack_id) && r.run_id !== null && r.instance_id !== me);
    const byRun = new Map<string, LeaseRowWire[]>();
    for (const r of rows) byRun.set(r.run_id!, [...(byRun.get(r.run_id!) ?? []), r]);
    for (const runId of byRun.keys()) {
      const snap = await store.getRun(runId);
      if (!snap || snap.run.status !== "open" || snap.parkedAskId !== null) {
        if (snap) report.leftTerminal.push(runId);
        continue;
      }
      const controller = new RunController({ runId, door: snap.run.door === "background" ? "background" : "prompt", admission: null, now: o.now, store });
      controller.boot();
      const plan = await storedPlan(runId, store);
      await controller.boundary(plan?.plan ?? null);
      report.interrupted.push(runId);
    }
    for (const r of rows) {
      const answer = await leaseStore().release({ ws_id: r.ws_id, pack_id: r.pack_id, run_id: r.run_id!, fencing_token: r.fencing_token });
      if (answer.outcome === "released") report.released += 1;
    }
    if (report.interrupted.length > 0 || report.released > 0) {
      console.warn(
        `[boot] run recovery: ${report.interrupted.length} run(s) interrupted{boot}, ${report.released} dead-instance lease row(s) released, ${report.leftTerminal.length} already-terminal run(s) left as they were`,
      );
    }
  } catch (e) {
    console.warn("boot run recovery failed — the journal fold proceeds:", errorText(e));
  }
  return report;
}
