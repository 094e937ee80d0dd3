// The test seams of replyHolds: how tests reset or replace what it holds.
import "./replyHolds";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetReplyHoldsForTests } = testSeamsOf("agent/replyHolds");
