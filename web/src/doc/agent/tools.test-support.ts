// The test seams of tools: what tests take from it.
import "./tools";
import { testSeamsOf } from "../../core/testSeams.test-support";

export const { projectFileName } = testSeamsOf("doc/agent/tools");
