// The test seams of testRun: how tests reset or replace what it holds.
import "./testRun";
import { testSeamsOf } from "../../core/testSeams.test-support";

export const { setTestTurnHost } = testSeamsOf("agent/loop/testRun");
