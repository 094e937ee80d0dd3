// The test seams of servers: how tests reset or replace what it holds.
import "./servers";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetServersForTests } = testSeamsOf("mcp/servers");
