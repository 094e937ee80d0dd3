// The test seams of tools: what tests take from it.
import "./tools";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { CALENDAR_TOOL_NAMES } = testSeamsOf("calendar/tools");
