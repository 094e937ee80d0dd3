// The test seams of activity: how tests reset or replace what it holds.
import "./activity";
import { testSeamsOf } from "./testSeams.test-support";

export const { _resetAuditForTests } = testSeamsOf("core/activity");
