// The test seams of the fault points: how tests disarm what they armed.
import "./faults";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { disarmFaults } = testSeamsOf("net/faults");
