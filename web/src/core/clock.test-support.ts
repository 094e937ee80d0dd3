// The test seams of clock: how tests reset or replace what it holds.
import "./clock";
import { testSeamsOf } from "./testSeams.test-support";

export const { resetClock } = testSeamsOf("core/clock");
