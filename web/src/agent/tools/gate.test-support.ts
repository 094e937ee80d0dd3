// The test seams of the gate: how tests reset what it holds.
import "./gate";
import { testSeamsOf } from "../../core/testSeams.test-support";

export const { _resetSessionSpend } = testSeamsOf("agent/tools/gate");
