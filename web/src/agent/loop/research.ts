// The research door: a run whose manifest declares research writes is walked
// by the research-run driver (resumed when it is resumable) instead of the
// loop, and the driver's outcome becomes the turn's answer.

import { driveResearchRun, liveDriver, replyText, resumeResearchRun, type DriveOptions, type DriverOutcome } from "../researchDriver";
import { researchManifest, type RunManifest } from "../declaration/manifest";
import type { PageBinding } from "./host";
import type { ResearchRunDoor, ResearchStop } from "./runAgent";

export function researchStop(o: DriverOutcome): ResearchStop {
  switch (o.status) {
    case "completed":
    case "skipped":
    case "refused":
      return "final";
    case "cancelled":
    case "interrupted":
      return "aborted";
    case "parked":
      return "ask";
    case "spend_cap_reached":
      return "budget_calls";
  }
}

export function declaresResearch(m: RunManifest): boolean {
  return m.deliverables.some((d) => d.kind === "write" && d.intent === "research" && !d.forbid);
}

/** The door over the driver; `build` supplies the workspace, pages and writer for a new entry (null: not here). */
export function researchDoor(
  build: (o: { runId: string; binding: PageBinding; signal?: AbortSignal }) => Omit<DriveOptions, "runId" | "manifest"> | null,
  driver: { drive: typeof driveResearchRun; resume: typeof resumeResearchRun; live: typeof liveDriver } = {
    drive: driveResearchRun,
    resume: resumeResearchRun,
    live: liveDriver,
  },
): ResearchRunDoor {
  return async ({ runId, relatedRunId, manifest, binding, signal }) => {
    if (!declaresResearch(manifest)) return null;
    // A reply to a parked run's ask resumes that run: the driver is keyed on the run that parked.
    const parked = [runId, relatedRunId].find((id): id is string => !!id && !!driver.live(id)?.resumable);
    let out: DriverOutcome;
    if (parked) out = await driver.resume(parked, signal ? { signal } : {});
    else {
      const base = build({ runId, binding, signal });
      if (!base) return null;
      out = await driver.drive({ ...base, runId, manifest: researchManifest(manifest) });
    }
    return { text: replyText(out), stop: researchStop(out) };
  };
}
