// The test seams of workspaceIndex: how tests reset or replace what it holds.
import "./workspaceIndex";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetIndexForTests } = testSeamsOf("store/workspaceIndex");
