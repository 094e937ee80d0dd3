// The test seams of diagnosticsBridge: how tests reset or replace what it holds.
import "./diagnosticsBridge";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetFoldsForTests, _setForwardSinkForTests, _setIngestSinkForTests } = testSeamsOf("services/diagnosticsBridge");
