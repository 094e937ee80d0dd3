// The test seams of hostBridge: how tests reset or replace what it holds.
import "./hostBridge";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetHostBridgeForTests } = testSeamsOf("actions/hostBridge");
