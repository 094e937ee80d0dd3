// The test seams of outcome: what tests may reach inside it.
import "./outcome";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { claimedFontSizes } = testSeamsOf("prompt/outcome");
