// The test seams of index: how tests reset or replace what it holds.
import "./index";
import { testSeamsOf } from "../../core/testSeams.test-support";

export const { _setArtifactToolEnv } = testSeamsOf("artifacts/tools/index");
