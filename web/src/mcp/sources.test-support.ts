// The test seams of sources: how tests reset or replace what it holds.
import "./sources";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetSourcesForTests } = testSeamsOf("mcp/sources");
