// The test seams of runtime: how tests reset or replace what it holds.
import "./runtime";
import { testSeamsOf } from "../../core/testSeams.test-support";

export const { _forgetRunHosts } = testSeamsOf("doc/tools/runtime");
