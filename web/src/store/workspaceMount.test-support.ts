// The test seams of workspaceMount: mounting a stored workspace directly.
import "./workspaceMount";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { mountWorkspace } = testSeamsOf("store/workspaceMount");
