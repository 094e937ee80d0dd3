// The test seams of runner: how tests reset or replace what it holds.
import "./runner";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { resetRunnerForTests } = testSeamsOf("agents/runner");
