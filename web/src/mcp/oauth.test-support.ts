// The test seams of oauth: how tests reset or replace what it holds.
import "./oauth";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetMcpOAuthForTests } = testSeamsOf("mcp/oauth");
