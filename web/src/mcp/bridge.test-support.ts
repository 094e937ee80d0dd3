// The test seams of bridge: how tests reset or replace what it holds.
import "./bridge";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetBridgeForTests, bridgeChain } = testSeamsOf("mcp/bridge");
