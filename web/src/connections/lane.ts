// The control lane: one control-script verb at a time, shared by the
// watchdog, the panels and the installer.

export type LaneVerb = "converge" | "restart" | "restart-force";

let held: { verb: LaneVerb; done: Promise<unknown> } | null = null;
const listeners = new Set<() => void>();

export const laneBusy = (): LaneVerb | null => held?.verb ?? null;

export function onLaneChange(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

export type LaneResult<T> = { ran: true; value: T } | { ran: false; busy: LaneVerb };

/** Runs `work` holding the lane; refused (naming the verb that holds it) while another runs. */
export async function onLane<T>(verb: LaneVerb, work: () => Promise<T>): Promise<LaneResult<T>> {
  if (held) return { ran: false, busy: held.verb };
  const done = work();
  held = { verb, done };
  for (const l of listeners) l();
  try {
    return { ran: true, value: await done };
  } finally {
    held = null;
    for (const l of listeners) l();
  }
}

/** The running verb's promise when it is `verb` (so a second install joins the first). */
export function joinLane(verb: LaneVerb): Promise<unknown> | null {
  return held?.verb === verb ? held.done : null;
}
