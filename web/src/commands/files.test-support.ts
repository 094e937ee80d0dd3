// Commands that only tests call, to look at what the program left behind.
import { invoke } from "../core/shell";

/** The last lines of the router's trace file. */
export const quorinTraceTail = (limit: number) => invoke<string[]>("quorin_trace_tail", { limit });
