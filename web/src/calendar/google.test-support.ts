// The test seams of google: how tests reset or replace what it holds.
import "./google";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetMirrorForTests, setMirrorEnv } = testSeamsOf("calendar/google");
