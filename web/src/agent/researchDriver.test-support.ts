// The test seams of researchDriver: how tests reset or replace what it holds.
import "./researchDriver";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetDriversForTests } = testSeamsOf("agent/researchDriver");
