// The test seams of updates: how tests reset or replace what it holds.
import "./updates";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetUpdatesForTests, _setUpdaterBackendForTests } = testSeamsOf("settings/updates");
