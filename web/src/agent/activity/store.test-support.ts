// The test seams of store: how tests reset or replace what it holds.
import "./store";
import { testSeamsOf } from "../../core/testSeams.test-support";

export const { resetActivityCenter } = testSeamsOf("agent/activity/store");
