// The test seams of engines: how tests reset or replace what it holds.
import "./engines";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetEnginesForTests } = testSeamsOf("airlock/engines");
