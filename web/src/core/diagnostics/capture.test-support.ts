// The test seams of capture: how tests reset or replace what it holds.
import "./capture";
import { testSeamsOf } from "../testSeams.test-support";

export const { _resetCaptureForTests } = testSeamsOf("core/diagnostics/capture");
