// The test seams of workspaceTrash: how tests reset or replace what it holds.
import "./workspaceTrash";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetTrashForTests } = testSeamsOf("store/workspaceTrash");
