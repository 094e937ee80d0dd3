// The test seams of pipeline: how tests reset or replace what it holds.
import "./pipeline";
import { testSeamsOf } from "../../core/testSeams.test-support";

export const { _forgetInsistence } = testSeamsOf("doc/ops/pipeline");
