// The test seams of tools: the tool names tests check the table against.
import "./tools";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { AGENT_TOOL_NAMES, CONSENT_TOOLS } = testSeamsOf("agents/tools");
