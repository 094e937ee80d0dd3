// The test seams of runStore: how tests reset or replace what it holds.
import "./runStore";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { setRunStore } = testSeamsOf("agent/runStore");
