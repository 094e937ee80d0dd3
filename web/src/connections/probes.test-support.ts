// The test seams of probes: how tests reset or replace what it holds.
import "./probes";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetProbesForTests } = testSeamsOf("connections/probes");
