// The test seams of tools: how tests reset or replace what it holds.
import "./tools";
import { testSeamsOf } from "../../core/testSeams.test-support";

export const { _setArtifactToolEnv } = testSeamsOf("doc/artifactTools/tools");
