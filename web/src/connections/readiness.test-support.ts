// The test seams of readiness: how tests reset or replace what it holds.
import "./readiness";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetHandlersForTests } = testSeamsOf("connections/readiness");
