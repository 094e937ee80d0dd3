// The test seams of zanu: how tests reset or replace what it holds.
import "./zanu";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetZanuForTests } = testSeamsOf("connections/zanu");
