// The test seams of navigationActions: the canvas's "what can I say" list, called directly.
import "./navigationActions";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { whatCanISay } = testSeamsOf("actions/navigationActions");
