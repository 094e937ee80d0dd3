// The test seams of gates: what tests may look at inside it.
import "./gates";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { openGateIds } = testSeamsOf("agent/gates");
