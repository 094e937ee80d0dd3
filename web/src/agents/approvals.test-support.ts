// The test seams of approvals: which gates are open.
import "./approvals";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { openGateIds } = testSeamsOf("agents/approvals");
