// The test seams of schedules: how tests reset or replace what it holds.
import "./schedules";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { resetSchedulesForTests } = testSeamsOf("agents/schedules");
